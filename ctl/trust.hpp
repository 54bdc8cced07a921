// The parts of halvoctl trust that its two subcommands share: the database opened for a change
// and the rows trust writes and removes.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "ctl/output.hpp"
#include "label/whitelist_db.hpp"
#include "label/whitelist_schema.hpp"
#include "util/file_at.hpp"

namespace ctl {

// What became of one file.
enum class Status { added, updated, refused };

struct Outcome {
  Status status = Status::refused;
  std::string path;  // the row's path; for a refusal, the path as far as it was understood
  std::string reason;
  const label::WhitelistTable* table = nullptr;
  std::string type, hash, value;
};

// The rows of the whitelist that trust writes and removes: the one place that knows their tables
// and columns.
class Rows {
 public:
  explicit Rows(sqlite3* db) : db_(db) {}

  // Writes the row of a trusted file into its type's table, after the rows its path had in the
  // tables of executable files; `replaced` tells whether it had one. False on failure.
  bool put(const Outcome& row, bool& replaced);

  const char* error() const { return sqlite3_errmsg(db_); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
};

// The whitelist database of the checked system, open for writing with its write lock taken, or
// for reading in a dry run.
struct WritableDb {
  label::Db db;
  std::string path;
};

std::optional<WritableDb> open_for_change(const util::Root& root, bool dry_run);

// The two subcommands, given the paths after the subcommand's own name.
int trust_add(const Options& opts, const std::vector<std::string>& paths);
int trust_remove(const Options& opts, const std::vector<std::string>& paths);

}  // namespace ctl
