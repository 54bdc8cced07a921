// halvo-dpkg-hook: run by dpkg after each of its runs (see /etc/dpkg/dpkg.cfg.d/halvo-utils).
// Whatever happens here, the package operation goes on: the exit status is always 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/paths.hpp"
#include "pkghook/package_sync.hpp"
#include "platform/scene.h"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/report.hpp"

extern char** environ;

namespace {

// Starts the whitelist service without waiting for it, when systemd runs the machine.
void start_service() {
  if (::access(base::kSystemdRunningPath, F_OK) != 0) return;
  const char* argv[] = {"systemctl", "start", "--no-block", base::kWlinitServiceUnit, nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    util::report(util::Kind::error, "halvo-dpkg-hook: cannot start %s\n", base::kWlinitServiceUnit);
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("Usage: halvo-dpkg-hook (run by dpkg after each of its runs)\n", stderr);
    return 0;
  }
  pkghook::SyncPaths paths;
  // Nothing to keep true while the module is off or before the whitelist exists.
  if (halvo_scene_getstatus() == 0 || ::access(paths.db.c_str(), F_OK) != 0) return 0;
  ::mkdir(base::kPackageStateParent, 0755);
  ::mkdir(paths.state_dir.c_str(), 0700);
  // Two dpkg runs (on other roots, or one started by another) take turns.
  std::string lock_path = paths.state_dir + "/" + base::kPackageLockName;
  util::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
    util::report(util::Kind::error, "halvo-dpkg-hook: cannot lock %s: %s\n", lock_path.c_str(),
                 std::strerror(errno));
    return 0;
  }
  // The whitelist service collects its scan inputs and ends its run under this lock: an input
  // and the status that asks for it are never half there when it looks.
  util::Fd tmp_lock = util::lock_dir(paths.tmp_dir);
  if (!tmp_lock) {
    util::report(util::Kind::error, "halvo-dpkg-hook: cannot lock %s: %s\n", paths.tmp_dir.c_str(),
                 std::strerror(errno));
    return 0;
  }
  pkghook::SyncResult result;
  bool synced = pkghook::sync_packages(paths, result);
  tmp_lock.reset();
  if (!synced) {
    util::report(util::Kind::error,
                 "halvo-dpkg-hook: the whitelist was not brought up to date; the next "
                 "package operation tries again\n");
    return 0;
  }
  if (!result.left_out.empty()) {
    std::string names;
    for (const std::string& f : result.left_out) names += (names.empty() ? "" : ", ") + f;
    util::report(util::Kind::error, "halvo-dpkg-hook: left out, not as dpkg installed them: %s\n",
                 names.c_str());
  }
  if (!result.changed.empty() || !result.removed.empty() || !result.diverted.empty()) {
    std::string diverted = result.diverted.empty() ? std::string()
                                                   : ", " + std::to_string(result.diverted.size()) +
                                                         " whose files a diversion moved";
    util::report(util::Kind::error,
                 "halvo-dpkg-hook: %zu packages installed or upgraded, %zu removed%s: %zu files "
                 "labelled, %zu rows removed%s%s\n",
                 result.changed.size(), result.removed.size(), diverted.c_str(), result.labelled,
                 result.rows_removed, result.scan_input.empty() ? "" : ", scan input ",
                 result.scan_input.c_str());
  }
  if (!result.scan_input.empty()) start_service();
  return 0;
}
