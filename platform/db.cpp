/*
 * Runs SQL text on a connection the caller holds and folds SQLite's result codes into 0 or -1, so
 * the reason for a failure has to be read from the connection before its next call.
 */
#include "platform/db.h"

#include "base/paths.hpp"

namespace {

int exec(sqlite3* db, const char* sql) {
  return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

}  // namespace

extern "C" int connect_sqlite(const char* path, sqlite3** db) {
  *db = nullptr;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path, &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually allocates a handle even when the open fails, so it is closed here; closing
    // null does nothing.
    sqlite3_close(handle);
    return -1;
  }
  sqlite3_busy_timeout(handle, base::kDbBusyTimeoutMs);
  *db = handle;
  return 0;
}

// Fails and leaves the connection open while a prepared statement is unfinalized; null counts as
// success.
extern "C" int disconnect_sqlite(sqlite3* db) { return sqlite3_close(db) == SQLITE_OK ? 0 : -1; }

extern "C" int sqlite_delete(sqlite3* db, const char* statement) { return exec(db, statement); }

extern "C" int sqlite_begin_exclusive(sqlite3* db) { return exec(db, "BEGIN EXCLUSIVE;"); }

extern "C" int sqlite_exec_sql(sqlite3* db, const char* statement) { return exec(db, statement); }

extern "C" int sqlite_commit(sqlite3* db) { return exec(db, "COMMIT;"); }

extern "C" int sqlite_rollback(sqlite3* db) { return exec(db, "ROLLBACK;"); }

extern "C" const char* get_last_err_msg(sqlite3* db) { return sqlite3_errmsg(db); }
