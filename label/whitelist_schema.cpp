/*
 * Holds the SQL of the whitelist tables and of the relabel flag, and the code that runs it. Table
 * and column names cannot be bound as parameters, so they are formatted into the text from table
 * descriptions, while row values such as paths are bound. Inserts pair insert_statement with
 * step_row, reads go through RowReader, and counting and deleting by path share rows_condition and
 * bind_path. Transactions are left to the caller throughout.
 */
#include "label/whitelist_schema.hpp"

#include <charconv>
#include <cstdio>

#include "util/name_table.hpp"

namespace label {
namespace {

// Column `i` as text into `out`, whose buffer is kept: a reader that reuses its rows allocates
// nothing a row.
void column(sqlite3_stmt* stmt, int i, std::string& out) {
  // The text is fetched before its length, since fetching may convert the value and change its
  // byte count. An SQL NULL comes back as a null pointer and gives an empty string.
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  if (text) {
    out.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  } else {
    out.clear();
  }
}

}  // namespace

std::optional<int64_t> read_relabel(sqlite3* db) {
  Stmt stmt = prepare(db, kSelectRelabel);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  int64_t relabel = -1;
  // The flag may be stored as a number or as text, as service_relabel_update writes it in quotes.
  // Only the first row is looked at.
  switch (sqlite3_column_type(stmt.get(), 0)) {
    case SQLITE_INTEGER:
      relabel = sqlite3_column_int64(stmt.get(), 0);
      break;
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
      const char* end = text + sqlite3_column_bytes(stmt.get(), 0);
      auto [at, ec] = std::from_chars(text, end, relabel);
      // The whole text must be the number: "2" is read as 2, while "2x" stops before the end and
      // is refused, as is empty text.
      if (ec != std::errc() || at != end || at == text) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  if (relabel < 0) return std::nullopt;
  return relabel;
}

namespace {

constexpr auto kRelabelMeanings = util::name_table<int64_t>(
    {{kRelabelDone, "nothing pending"},
     {kRelabelRebuild, "pending: rebuild after emptying objects_list, with the readonly list"},
     {kRelabelExectl, "pending: rebuild after emptying exectl_whlist, without the readonly list"}},
    "pending: load the scan lists and the readonly list");

}  // namespace

const char* relabel_meaning(std::optional<int64_t> relabel) {
  if (!relabel) return "unknown: the status cannot be read";
  return kRelabelMeanings.name(*relabel);
}

// `prepared` tells the caller which step `rc` belongs to. After a successful run `rc` is
// SQLITE_DONE, not SQLITE_OK. The statement is finalized on return, before the caller commits or
// rolls back.
RelabelWrite write_relabel(sqlite3* db, int relabel) {
  char sql[4210];
  std::snprintf(sql, sizeof sql, "update %s set relabel=?", kRelabelTable);
  RelabelWrite out;
  sqlite3_stmt* raw = nullptr;
  out.rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw);
  if (out.rc != SQLITE_OK) return out;
  out.prepared = true;
  sqlite3_bind_int(raw, 1, relabel);
  out.rc = sqlite3_step(raw);
  return out;
}

std::string service_relabel_update(int relabel) {
  return std::string("UPDATE ") + kRelabelTable + " SET relabel='" + std::to_string(relabel) + "'";
}

std::string service_clear(int relabel) {
  if (relabel == kRelabelRebuild) return std::string("DELETE FROM ") + kObjectsTable;
  if (relabel == kRelabelExectl) return std::string("DELETE FROM ") + kExectlTable.name;
  // Empty means that this value calls for no table to be emptied.
  return {};
}

const WhitelistTable* table_of_type(std::string_view type) {
  if (type == "program" || type == "library" || type == "script") return &kExectlTable;
  if (type == "kmodule") return &kKmodproTable;
  return nullptr;
}

const WhitelistTable* table_for(std::string_view type, std::string_view value) {
  // The value is tested before the type: a "kmodule" row with the value "readonly" goes to the
  // filepro table, and so does a type that otherwise has no table.
  return value == "readonly" ? &kFileproTable : table_of_type(type);
}

std::string insert_statement(const WhitelistTable& table) {
  char sql[4210];
  // "replace" first removes a row that conflicts on a unique key, then inserts. The order of the
  // four columns must match the order in which step_row binds.
  std::snprintf(sql, sizeof sql, "replace into %s(path,hash,type,%s) values(?,?,?,?)", table.name,
                table.value_column);
  return sql;
}

int step_row(sqlite3_stmt* stmt, const char* path, const char* hash, const char* type,
             const char* value) {
  int i = 0;
  for (const char* text : {path, hash, type, value}) {
    // SQLITE_STATIC makes SQLite keep the caller's pointers without copying. That holds because
    // the bindings are cleared before this function returns. Parameters count from 1, hence the
    // increment first.
    sqlite3_bind_text(stmt, ++i, text, -1, SQLITE_STATIC);
  }
  int rc = sqlite3_step(stmt);
  // A reset makes the statement usable for the next row but keeps its bindings, so they are
  // cleared separately.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc;
}

bool put_row(sqlite3* db, const WhitelistRow& row) {
  if (!row.table) return false;
  Stmt stmt = prepare(db, insert_statement(*row.table).c_str());
  return stmt && step_row(stmt.get(), row.path.c_str(), row.hash.c_str(), row.type.c_str(),
                          row.value.c_str()) == SQLITE_DONE;
}

std::string vok_select(std::string_view table) {
  if (table == kFileproVokTable) {
    // A path with a "readonly" row yields only its "readonly" rows; other paths yield all of
    // theirs. With rows (/a, x), (/a, readonly) and (/b, x), the result is /a readonly and /b x.
    return "select path,filepro from filepro_whlist_vok where filepro = 'readonly' or path not in "
           "(select path from filepro_whlist_vok where filepro = 'readonly') order by id asc";
  }
  if (table != kExectlVokTable && table != kKmodproVokTable) return {};
  // The second field is a filter on the path that no caller uses: empty, it matches every row.
  char sql[4106];
  std::snprintf(sql, sizeof sql,
                "select path,exectl from %s where path like '%%%s%%' order by id asc",
                std::string(table).c_str(), "");
  return sql;
}

RowReader::RowReader(sqlite3* db, const WhitelistTable& table, std::optional<std::string_view> path)
    : table_(&table) {
  std::string sql = std::string("select path,hash,type,") + table.value_column + " from " +
                    table.name + (path ? " where path = ?" : " order by rowid");
  stmt_ = prepare(db, sql.c_str());
  if (stmt_ && path) {
    // SQLite takes its own copy here, since the caller's view may be gone by the time next() steps
    // the statement.
    sqlite3_bind_text(stmt_.get(), 1, path->data(), static_cast<int>(path->size()),
                      SQLITE_TRANSIENT);
  }
}

bool RowReader::next(WhitelistRow& row) {
  // `rc_` remembers the last step. Without this test, a call after the end would step a finished
  // statement, which SQLite may start again from the first row.
  if (!stmt_ || rc_ != SQLITE_ROW) return false;
  rc_ = sqlite3_step(stmt_.get());
  if (rc_ != SQLITE_ROW) return false;
  row.table = table_;
  column(stmt_.get(), 0, row.path);
  column(stmt_.get(), 1, row.hash);
  column(stmt_.get(), 2, row.type);
  column(stmt_.get(), 3, row.value);
  return true;
}

std::optional<int64_t> count_rows(sqlite3* db, const char* table) {
  Stmt stmt = prepare(db, (std::string("select count(*) from ") + table).c_str());
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(stmt.get(), 0);
}

namespace {

// The condition on `path` of the rows of ?1, and with RowsOf::tree of those below ?2 (?1 with
// one '/' after it), compared as bytes: no character of a path is a wildcard.
std::string rows_condition(RowsOf rows_of) {
  // With ?1 as /usr/lib, ?2 is /usr/lib/, so /usr/lib/a matches and /usr/lib64/a does not.
  return rows_of == RowsOf::tree ? " where path = ?1 or substr(path, 1, length(?2)) = ?2"
                                 : " where path = ?1";
}

// Neither text is copied by SQLite, so `path` and `below` must stay alive and unchanged until the
// statement has been stepped; that is why the caller owns `below`. The root path "/" already ends
// in a slash and gets no second one.
void bind_path(sqlite3_stmt* stmt, std::string_view path, RowsOf rows_of, std::string& below) {
  sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  if (rows_of != RowsOf::tree) return;
  below.assign(path);
  if (!below.ends_with('/')) below.push_back('/');
  sqlite3_bind_text(stmt, 2, below.data(), static_cast<int>(below.size()), SQLITE_STATIC);
}

}  // namespace

std::optional<int64_t> count_rows(sqlite3* db, std::string_view path,
                                  std::span<const WhitelistTable> tables, RowsOf rows_of) {
  int64_t found = 0;
  std::string below;
  for (const WhitelistTable& table : tables) {
    Stmt stmt = prepare(
        db, (std::string("select count(*) from ") + table.name + rows_condition(rows_of)).c_str());
    if (!stmt) return std::nullopt;
    bind_path(stmt.get(), path, rows_of, below);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    // A path present in two tables counts twice. A failure in a later table discards the sum
    // rather than returning part of it.
    found += sqlite3_column_int64(stmt.get(), 0);
  }
  return found;
}

bool delete_rows(sqlite3* db, const std::vector<std::string>& paths, size_t& removed,
                 std::span<const WhitelistTable> tables, RowsOf rows_of) {
  std::string below;
  for (const WhitelistTable& table : tables) {
    Stmt stmt =
        prepare(db, (std::string("delete from ") + table.name + rows_condition(rows_of)).c_str());
    if (!stmt) return false;
    for (const std::string& path : paths) {
      bind_path(stmt.get(), path, rows_of, below);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) return false;
      // Added to what the caller passed in, never zeroed here. When a later step fails, earlier
      // deletions stay made and counted unless the caller rolls back its transaction.
      removed += static_cast<size_t>(sqlite3_changes(db));
      // Needed before the next path, because SQLite refuses to bind to a statement that has been
      // stepped and not reset.
      sqlite3_reset(stmt.get());
    }
  }
  return true;
}

bool request_load(sqlite3* db) {
  // Only rows with nothing pending change, so a rebuild already asked for is not replaced by a
  // plain load. True also comes back when no row matched.
  std::string sql = std::string("update ") + kRelabelTable +
                    " set relabel=" + std::to_string(kRelabelLoad) +
                    " where relabel=" + std::to_string(kRelabelDone);
  return exec(db, sql.c_str());
}

}  // namespace label
