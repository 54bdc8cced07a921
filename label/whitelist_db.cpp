/*
 * Locates the whitelist database, opens it and writes to it. A path comes from locate_whitelist_db
 * and goes through open_db, which hands back an owning handle. Rows then go in through
 * _whlist_insert, which keeps one prepared statement per table in the writer and leaves the
 * transaction to its caller. set_relabel_flag instead opens its own connection and runs its own
 * transaction.
 */
#include "label/whitelist_db.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths.hpp"
#include "label/whitelist_schema.hpp"
#include "util/file_at.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"

namespace label {

DbLocation locate_whitelist_db(const util::Root& root) {
  if (root.is_system()) return {base::kWhitelistDbPath};
  // The target system's database, with its links resolved inside the target.
  if (auto found = root.resolve(base::kWhitelistDbPath, util::LastLink::follow)) {
    return {std::string(util::bounded(*found, base::kJoinedPathLimit))};
  }
  auto named = root.resolve(base::kWhitelistDbPath, util::LastLink::keep);
  if (!named) return {};
  // Nothing found at the end of the lookup. A link there leads to nothing inside the target:
  // SQLite, which opens by name, would follow it from the running system's root.
  struct stat st;
  if (lstat(named->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {{}, /*leads_out=*/true};
  // Nothing stands at the name, yet the path is still returned, so that opening it without the
  // create flag fails with SQLite's own error.
  return {std::string(util::bounded(*named, base::kJoinedPathLimit))};
}

std::string whitelist_db_path(const util::Root& root) { return locate_whitelist_db(root).path; }

Db open_db(const std::string& path, int flags, std::string& err, int* code) {
  if (path.empty()) {
    // SQLite would open a private temporary database for an empty name.
    if (code) *code = SQLITE_CANTOPEN;
    err = sqlite3_errstr(SQLITE_CANTOPEN);
    errno = ENOENT;
    return nullptr;
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // Owned before `rc` is looked at, because SQLite usually hands out a handle even when the open
  // fails, and that one must be closed too. The message below is copied out before the return
  // closes it.
  Db db(handle);
  if (code) *code = rc;
  if (rc != SQLITE_OK) {
    err = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(handle, base::kDbBusyTimeoutMs);
  return db;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // The result code can be dropped: on an error SQLite sets `stmt` to null, and the reason stays
  // readable through sqlite3_errmsg(db).
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return Stmt(stmt);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string_view file_type_name(int type) {
  static constexpr std::string_view kNames[] = {"program", "library", "script",
                                                "kmodule", "other",   "link"};
  if (type < 0 || type > 5) return {};
  return kNames[type];
}

int _whlist_insert(WhitelistWriter& writer, const char* path, const char* hash, const char* type,
                   const char* value) {
  const WhitelistTable* table = table_for(type, value);
  if (!table) return -1;
  sqlite3* db = writer.db_;
  // The slot is the table's offset in kWhitelistTables, so `table` has to point into that array,
  // and the array may not outgrow `statements_`.
  Stmt& stmt = writer.statements_[static_cast<size_t>(table - kWhitelistTables.data())];
  if (!stmt) {
    std::string sql = insert_statement(*table);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      util::report(util::Kind::diagnostic, "[%s] failed to execute statement: %s(%d)\n",
                   "_whlist_insert", sqlite3_errmsg(db), rc);
      return rc;
    }
    // Stored only after a successful prepare, so a failed one is tried again at the next row for
    // this table.
    stmt.reset(raw);
  }
  if (step_row(stmt.get(), path, hash, type, value) != SQLITE_DONE) {
    // SQLite has undone this statement alone; the transaction and its earlier rows stay.
    util::report(util::Kind::diagnostic, "[%s] failed to insert into %s: %s\n", "_whlist_insert",
                 table->name, sqlite3_errmsg(db));
    return -1;
  }
  return 0;
}

void set_relabel_flag(const std::string& database) {
  std::string err;
  Db db = open_db(database, SQLITE_OPEN_READWRITE, err);
  if (!db) {
    util::report(util::Kind::diagnostic, "[%s] can not open db: %s\n", "set_relabel_flag",
                 err.c_str());
    return;
  }
  // A plain begin takes no lock yet; the write lock is first sought by the update, which is where
  // waiting for another writer happens.
  if (!exec(db.get(), "begin;")) return;
  RelabelWrite write = write_relabel(db.get(), kRelabelDone);
  if (!write.prepared) {
    util::report(util::Kind::diagnostic, "[%s] failed to execute statement: %s(%d)\n",
                 "set_relabel_flag", sqlite3_errmsg(db.get()), write.rc);
    exec(db.get(), "rollback;");
    return;
  }
  if (!write.ok()) {
    util::report(util::Kind::diagnostic, "[%s] failed to insert into %s: %s\n", "set_relabel_flag",
                 kRelabelTable, sqlite3_errmsg(db.get()));
    exec(db.get(), "rollback;");
    return;
  }
  exec(db.get(), "commit;");
}

}  // namespace label
