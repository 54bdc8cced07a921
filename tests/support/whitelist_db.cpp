/*
 * Makes SQLite databases from the project's schema, and reads, changes or locks them. The free
 * functions each open a connection of their own through open() and close it on return, so two
 * calls meet only in the file and its locks; DbWriteHold keeps its connection for as long as it
 * lives. No busy timeout is set here.
 */
#include "tests/support/whitelist_db.hpp"

#include "tests/support/sandbox.hpp"

namespace testsupport {

namespace {

using Db = std::unique_ptr<sqlite3, DbCloser>;

// The database at `path`; null when it cannot be opened with `flags`.
Db open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  bool opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK;
  // sqlite3_open_v2 usually gives a handle even when it fails, so the owner takes it before the
  // result is looked at; otherwise a failed open would leak it.
  Db owner(db);
  if (!opened) owner.reset();
  return owner;
}

}  // namespace

bool make_whitelist_db(const std::string& path) {
  auto schema = read_file(source_dir() + "/data/whlist.sql");
  if (!schema) return false;
  make_dirs(path.substr(0, path.rfind('/')));
  Db db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  return db && sqlite3_exec(db.get(), schema->c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<std::string> db_rows(const std::string& path, const std::string& sql, int flags) {
  Db db = open(path, flags);
  if (!db) return {"cannot open " + path};
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return {std::string("error: ") + sqlite3_errmsg(db.get())};
  }
  // Declared after db and so destroyed before it: sqlite3_close refuses to close a connection that
  // still has an unfinalized statement.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      if (i > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(stmt.get(), i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

bool db_exec(const std::string& path, const std::string& sql) {
  Db db = open(path, SQLITE_OPEN_READWRITE);
  return db && sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

DbWriteHold::DbWriteHold(const std::string& path) : db_(open(path, SQLITE_OPEN_READWRITE)) {
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write to
  // take it.
  held_ = db_ && sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void DbWriteHold::release() {
  if (held_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  held_ = false;
}

}  // namespace testsupport
