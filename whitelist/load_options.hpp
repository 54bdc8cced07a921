// The points where halvo-init and the halvo-wlinit service load the whitelist differently. Each
// program builds its options with its own factory; the loaders and the scan list writer read
// nothing else about their caller.
#pragma once

#include <string>
#include <string_view>

#include "label/whitelist_db.hpp"
#include "util/file_at.hpp"

namespace whitelist {

struct LoadOptions {
  // The system whose files are looked up, opened once: the running system, or a target system
  // under a root mount prefix (its prefix()). Scan lists take only lines beginning with the
  // prefix; loaders look files up inside the root. ok() is false when it could not be opened.
  util::Root root;
  // The database the rows go to, located in `root` when the options are built.
  label::DbLocation database;
  // Empty lines are passed over silently; otherwise they are malformed lines.
  bool skip_empty_lines = true;
  // A scan list line of fewer than three fields is reported before it is passed over.
  bool report_malformed_lines = false;
  // A special list whose path contains this text loads files of every type; the others load
  // executable files only. Empty: every list loads executable files only.
  std::string every_type_list;

  // halvo-init, on the system under `rootmnt` (empty: the running system). Its command line
  // builds them once and every mode of the run works through them.
  static LoadOptions for_halvo_init(std::string_view rootmnt);
  // The service, always on the running system.
  static LoadOptions for_service();
};

}  // namespace whitelist
