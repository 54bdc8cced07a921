// A whitelist database made from the schema where a system has none yet.
#pragma once

#include <string>
#include <string_view>

#include "util/file_at.hpp"

namespace label {

// The schema of the whitelist database (data/whlist.sql), built into the programs.
extern const std::string_view kWhitelistSchema;

// What make_whitelist_db found or did.
enum class NewDb {
  present,  // a database (or a link inside the system to one) is there already
  created,  // made from the schema
  refused,  // what stands at its name is a link to nothing inside the system
  failed,   // could not be made: `error` says why
};

// Makes the database of the system `root` from the schema when there is none: its directories
// (mode 0755) and the file itself (mode 0600), every step through directory descriptors of
// `root`, so that no link leads the new file out of it. The file is built under a temporary
// name and renamed into place only when complete; a run killed on the way leaves no database,
// and the next one starts again. With `dry_run`, nothing is made: `created` tells what would be.
NewDb make_whitelist_db(const util::Root& root, bool dry_run, std::string& error);

}  // namespace label
