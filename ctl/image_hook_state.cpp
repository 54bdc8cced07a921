#include "ctl/image_hook_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "ctl/output.hpp"
#include "pkghook/package_sync.hpp"
#include "util/dir_walk.hpp"
#include "util/file.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"

namespace ctl {
namespace {

// Removes the directory `name` of `dir` and everything below it, following no link.
void remove_tree(int dir, const char* name) {
  util::Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    std::vector<std::pair<std::string, bool>> entries;
    util::walk_dir(util::Fd(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                   [&](const util::DirEntry& e) {
                     entries.emplace_back(e.name, e.type == DT_DIR);
                     return util::Visit::skip;
                   });
    for (const auto& [entry, is_dir] : entries) {
      if (is_dir) {
        remove_tree(fd.get(), entry.c_str());
      } else {
        std::ignore = ::unlinkat(fd.get(), entry.c_str(), 0);
      }
    }
  }
  std::ignore = ::unlinkat(dir, name, AT_REMOVEDIR);
}

// Where the hook's old state waits while a new one is recorded, beside it.
constexpr const char* kStateAsideName = "dpkg.image-old";

// The number of lines of `path`, nullopt when it cannot be read.
std::optional<int64_t> count_lines(const char* path) {
  auto file = util::open_path(path);
  if (!file || !file->is_regular() || !file->readable) return std::nullopt;
  util::File in(::fdopen(file->fd.release(), "r"));
  if (!in) return std::nullopt;
  util::LineReader lines(in.get());
  std::string_view line;
  int64_t count = 0;
  while (lines.next(line)) ++count;
  return count;
}

// Whether a mount of this namespace passes the mounts made below it on to other namespaces (or
// that cannot be told).
bool any_shared_mount() {
  util::File in(std::fopen("/proc/self/mountinfo", "re"));
  if (!in) return true;
  util::LineReader lines(in.get());
  std::string_view line;
  while (lines.next(line)) {
    // The optional fields stand between the mount's options and " - "; paths have their blanks
    // escaped.
    if (line.substr(0, line.find(" - ")).find(" shared:") != std::string_view::npos) return true;
  }
  return false;
}

// Makes the root this process's "/", in a mount namespace of this process alone, with the
// running system's /proc over the root's /proc where that holds none (a root being built): the
// hook's writers name their files through /proc/self. Nothing of it is seen outside.
bool enter_root(const util::Root& root) {
  // A caller that runs chrooted itself has no mount at "/" (EINVAL) to make private: then a
  // mount made here could show up in another namespace, and /proc is mounted only when no
  // mount passes new mounts on.
  bool private_mounts = true;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (errno != EINVAL) return false;
    private_mounts = !any_shared_mount();
  }
  // Entered by its name, which reaches the new namespace's copy of its mount (the root's
  // descriptor holds the old one, where nothing can be mounted from here); it must be the
  // directory opened first.
  struct stat opened, entered;
  errno = 0;
  if (::chdir(root.prefix().c_str()) != 0 || ::fstat(root.fd(), &opened) != 0 ||
      ::stat(".", &entered) != 0 || opened.st_dev != entered.st_dev ||
      opened.st_ino != entered.st_ino) {
    if (errno == 0) errno = ESTALE;
    return false;
  }
  struct stat st;
  struct statfs fs;
  if (::lstat("proc", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::statfs("proc", &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    if (!private_mounts) {
      errno = EXDEV;
      return false;
    }
    if (::mount("/proc", "proc", nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  }
  return ::chroot(".") == 0 && ::chdir("/") == 0;
}

// What the parent tells the child once the run's rows are in, or not.
constexpr char kKeepState = 'k';

// In a child chrooted into the root: tells `parent` which directory holds the hook's state, sets
// that state aside, has the hook record the packages installed there as on its first run (which
// hands nothing over), writes the number of packages to `parent` and waits for its word. Kept, the
// old state is dropped; on any other word, or when the parent is gone, the old state is put back,
// as on a failure. Killed at any step, the next run sets aside what it finds and records again.
// Exit status 0 once the new state is kept, 1 otherwise.
[[noreturn]] void record_hook_state_child(const util::Root& root, int parent) {
  // A parent gone is told by the failed write, not by a signal that would leave the old state
  // aside.
  std::signal(SIGPIPE, SIG_IGN);
  if (!root.is_system() && !enter_root(root)) {
    std::fprintf(stderr, "halvoctl: cannot enter %s: %s\n", printable(root.prefix()).c_str(),
                 std::strerror(errno));
    ::_exit(1);
  }
  // Made as the hook makes them.
  ::mkdir(base::kPackageStateParent, 0755);
  util::Fd dir(::open(base::kPackageStateParent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  const char* state_name = util::base_name(base::kPackageStateDir).data();
  struct stat st;
  if (!dir || ::fstat(dir.get(), &st) != 0) ::_exit(1);
  const StateParent identity{st.st_dev, st.st_ino};
  if (::write(parent, &identity, sizeof identity) != sizeof identity) ::_exit(1);
  remove_tree(dir.get(), kStateAsideName);
  if (::renameat(dir.get(), state_name, dir.get(), kStateAsideName) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "halvoctl: cannot set %s aside: %s\n", base::kPackageStateDir,
                 std::strerror(errno));
    ::_exit(1);
  }
  ::mkdir(base::kPackageStateDir, 0700);
  pkghook::SyncResult result;
  char word = 0;
  if (pkghook::sync_packages(pkghook::SyncPaths{}, result) && result.first_run) {
    int64_t packages = count_lines(base::kPackageIndexPath).value_or(0);
    if (::write(parent, &packages, sizeof packages) == sizeof packages) {
      while (::read(parent, &word, 1) < 0 && errno == EINTR) {
      }
    }
  }
  if (word != kKeepState) {
    remove_tree(dir.get(), state_name);
    std::ignore = ::renameat(dir.get(), kStateAsideName, dir.get(), state_name);
    ::_exit(1);
  }
  remove_tree(dir.get(), kStateAsideName);
  ::_exit(0);
}

}  // namespace

void HookStateChild::start(const util::Root& root) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  util::Fd ours(fds[0]), theirs(fds[1]);
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return;
  if (pid_ == 0) {
    ours.reset();
    record_hook_state_child(root, theirs.get());
  }
  // The child's end is the child's alone: its exit ends what the parent reads.
  theirs.reset();
  child_ = std::move(ours);
  StateParent identity;
  if (read_all(&identity, sizeof identity)) state_parent_ = identity;
}

std::optional<int64_t> HookStateChild::recorded() {
  if (!asked_) {
    asked_ = true;
    int64_t packages;
    if (pid_ > 0 && read_all(&packages, sizeof packages)) packages_ = packages;
  }
  return packages_;
}

std::optional<int64_t> HookStateChild::finish(bool keep) {
  if (pid_ <= 0) return std::nullopt;
  // A child gone has closed its end: no SIGPIPE for the word.
  bool kept = keep && recorded() && ::send(child_.get(), &kKeepState, 1, MSG_NOSIGNAL) == 1;
  child_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  if (!kept || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return packages_;
}

bool HookStateChild::read_all(void* buf, size_t size) {
  ssize_t n;
  while ((n = ::read(child_.get(), buf, size)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}

}  // namespace ctl
