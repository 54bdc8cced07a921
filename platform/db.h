// Database helpers of the module's support libraries (libhalvo_adv), used by the whitelist
// service. db.cpp is our stand-in for them. Each returns 0 on success, non-zero on failure.
#pragma once

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens an existing database read-write and fills `*db`; waits for other writers instead of
// failing at once. On failure `*db` is NULL.
int connect_sqlite(const char* path, sqlite3** db);
int disconnect_sqlite(sqlite3* db);
int sqlite_delete(sqlite3* db, const char* statement);
int sqlite_begin_exclusive(sqlite3* db);
int sqlite_exec_sql(sqlite3* db, const char* statement);
int sqlite_commit(sqlite3* db);
int sqlite_rollback(sqlite3* db);
const char* get_last_err_msg(sqlite3* db);

#ifdef __cplusplus
}
#endif
