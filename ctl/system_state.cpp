#include "ctl/system_state.hpp"

#include <cerrno>
#include <cstring>

namespace ctl {

OpenDb open_whitelist(const util::Root& root) {
  OpenDb out;
  out.path = root.prefix() + base::kWhitelistDbPath;
  auto file = root.open(base::kWhitelistDbPath, util::LastLink::follow);
  if (!file) {
    out.missing = errno == ENOENT || errno == ENOTDIR;
    if (!out.missing) out.error = std::strerror(errno);
    return out;
  }
  if (!file->is_regular()) {
    out.error = "not a regular file";
    return out;
  }
  // SQLite opens by name: the path found inside the root, links resolved there.
  std::string resolved = label::whitelist_db_path(root);
  if (resolved.empty()) {
    out.missing = true;
    return out;
  }
  // One thread uses the connection: SQLite's own locking of each call would only cost time.
  out.db = label::open_db(resolved, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, out.error);
  if (out.db) out.error.clear();
  return out;
}

}  // namespace ctl
