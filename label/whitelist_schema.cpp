#include "label/whitelist_schema.hpp"

namespace label {
namespace {

// Column `i` as text into `out`, whose buffer is kept: a reader that reuses its rows allocates
// nothing a row.
void column(sqlite3_stmt* stmt, int i, std::string& out) {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  if (text) {
    out.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  } else {
    out.clear();
  }
}

}  // namespace

const char* relabel_meaning(std::optional<int64_t> relabel) {
  if (!relabel) return "unknown: the status cannot be read";
  switch (*relabel) {
    case kRelabelDone:
      return "nothing pending";
    case kRelabelRebuild:
      return "pending: rebuild after emptying objects_list, with the readonly list";
    case kRelabelExectl:
      return "pending: rebuild after emptying exectl_whlist, without the readonly list";
    default:
      return "pending: load the scan lists and the readonly list";
  }
}

RowReader::RowReader(sqlite3* db, const WhitelistTable& table, std::optional<std::string_view> path)
    : table_(&table) {
  std::string sql = std::string("select path,hash,type,") + table.value_column + " from " +
                    table.name + (path ? " where path = ?" : " order by rowid");
  stmt_ = prepare(db, sql.c_str());
  if (stmt_ && path) {
    sqlite3_bind_text(stmt_.get(), 1, path->data(), static_cast<int>(path->size()),
                      SQLITE_TRANSIENT);
  }
}

bool RowReader::next(WhitelistRow& row) {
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
  return rows_of == RowsOf::tree ? " where path = ?1 or substr(path, 1, length(?2)) = ?2"
                                 : " where path = ?1";
}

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
      removed += static_cast<size_t>(sqlite3_changes(db));
      sqlite3_reset(stmt.get());
    }
  }
  return true;
}

bool request_load(sqlite3* db) {
  std::string sql = std::string("update ") + kRelabelTable +
                    " set relabel=" + std::to_string(kRelabelLoad) +
                    " where relabel=" + std::to_string(kRelabelDone);
  return exec(db, sql.c_str());
}

}  // namespace label
