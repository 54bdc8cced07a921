// The whitelist database: one table per kind of trust, each row a file's path, digest, type
// name and the label value the file carried when it was loaded.
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_at.hpp"

namespace label {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Where the database of the system `root` is: its path with any link on it resolved inside that
// system, as the running system names it. The path is empty when it cannot be found there,
// which open_db refuses; `leads_out` tells that what stands at its name is a link to nothing
// inside that system, which opened by name would reach a file of the running system.
struct DbLocation {
  std::string path;
  bool leads_out = false;
};
DbLocation locate_whitelist_db(const util::Root& root);
// locate_whitelist_db(root).path.
std::string whitelist_db_path(const util::Root& root);

// Opens an existing database with `flags` (SQLITE_OPEN_READONLY or SQLITE_OPEN_READWRITE, never
// create). A busy timeout lets a concurrent writer finish instead of failing at once. On failure
// the handle is null, `err` holds SQLite's message and `code` (when given) SQLite's result code.
Db open_db(const std::string& path, int flags, std::string& err, int* code = nullptr);

// Prepares `sql` on `db`; null on failure.
Stmt prepare(sqlite3* db, const char* sql);

// Runs "begin;", "commit;" or "rollback;" (or any statement without rows). True on success.
bool exec(sqlite3* db, const char* sql);

// The file type index's name as scan lists and rows carry it; empty for an index outside 0..5.
std::string_view file_type_name(int type);

// A connection that writes whitelist rows, with each insert statement prepared once and reused
// for every row of a load.
class WhitelistWriter {
 public:
  explicit WhitelistWriter(sqlite3* db) : db_(db) {}
  sqlite3* db() const { return db_; }

 private:
  friend int _whlist_insert(WhitelistWriter&, const char*, const char*, const char*, const char*);
  sqlite3* db_;
  // exectl_whlist, kmodpro_whlist, filepro_whlist.
  std::array<Stmt, 3> statements_;
};

// Writes one row inside the caller's transaction: a "readonly" value into filepro_whlist,
// otherwise by type into exectl_whlist (program, library, script) or kmodpro_whlist (kmodule).
// 0 on success; -1 when the type has no table or the row could not be written; SQLite's code
// when the statement could not be prepared. A failed row is reported (a diagnostic) and left
// out; the transaction and the rows before it stay.
int _whlist_insert(WhitelistWriter& writer, const char* path, const char* hash, const char* type,
                   const char* value);

// Sets the relabel flag of every row of relabel_status to 1 in the database at `database` (a
// path that locate_whitelist_db found).
void set_relabel_flag(const std::string& database);

}  // namespace label
