// Fixed places of the checked system that several subcommands look at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "label/whitelist_db.hpp"
#include "util/file_at.hpp"

namespace ctl {

using base::kExectlMarker;
using base::kTmpDir;

// The whitelist database of `root`, opened read-only. Without a database `missing` is set and
// `error` is empty; when one is there but cannot be opened, `error` says why.
struct OpenDb {
  label::Db db;
  std::string path;
  bool missing = false;
  std::string error;
};
OpenDb open_whitelist(const util::Root& root);

// The scan inputs the service would take from its temp directory `dir`: the regular files and
// links directly in it whose names begin with scan_, in name order.
std::vector<std::string> scan_input_names(int dir);

}  // namespace ctl
