#include "ctl/system_state.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/scan_names.hpp"
#include "util/dir_walk.hpp"
#include "util/fd.hpp"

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

std::vector<std::string> scan_input_names(int dir) {
  std::vector<std::string> names;
  // The walk hands the entries over in name order, with their types.
  util::walk_dir(util::Fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                 [&names](const util::DirEntry& e) {
                   bool file = e.type == DT_REG || e.type == DT_LNK;
                   if (file && std::string_view(e.name).starts_with(base::kScanInputNamePrefix)) {
                     names.emplace_back(e.name);
                   }
                   return util::Visit::skip;
                 });
  return names;
}

}  // namespace ctl
