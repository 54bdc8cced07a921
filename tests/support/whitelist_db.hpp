// Whitelist databases for tests: made from the project's schema, read and changed as rows of text.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Creates the database at the host path `path` from data/whlist.sql, making its directory;
// false when it cannot.
bool make_whitelist_db(const std::string& path);

// The rows of `sql` on the database at the host path `path`, opened with `flags`: each row's
// columns joined by '|' (NULL as "NULL"). When the database cannot be opened the only row is
// "cannot open PATH"; when the statement cannot be prepared it is "error: " and SQLite's message.
std::vector<std::string> db_rows(const std::string& path, const std::string& sql,
                                 int flags = SQLITE_OPEN_READWRITE);

// Runs the statements `sql` on the database at the host path `path`; false on failure.
bool db_exec(const std::string& path, const std::string& sql);

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Holds the write lock of the database at the host path `path` from construction until
// release(): a writer meanwhile waits for it (for its busy timeout at most).
class DbWriteHold {
 public:
  explicit DbWriteHold(const std::string& path);
  bool held() const { return held_; }
  void release();

 private:
  std::unique_ptr<sqlite3, DbCloser> db_;
  bool held_ = false;
};

}  // namespace testsupport
