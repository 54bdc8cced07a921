#include "util/file_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace util {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The next component of `path` from `pos` on, skipping empty and "." components; empty at the
// end.
std::string_view next_component(std::string_view path, size_t& pos) {
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    pos = end == path.size() ? end : end + 1;
    if (!part.empty() && part != ".") return part;
  }
  return {};
}

Fd dup_fd(int fd) { return Fd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The owners a lookup trusts with its links: root, and the user it runs as (the same for the root
// programs; a user's own lookup has nobody to fear in the user's own files).
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Only a trusted owner may change it: its owner one, and neither its group nor others may write.
bool only_trusted(const struct stat& st) {
  return trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The same file of the same type: an inode number freed and given to a new file between two
// looks must not pass for the file first seen.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace

std::string FileAt::at_path() const {
  if (dir == AT_FDCWD) return name;
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

namespace {

// getxattrat(2) of Linux 6.13, which libc does not wrap yet.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

// False once getxattrat has been refused as unknown.
std::atomic<bool> have_getxattrat{true};

}  // namespace

ssize_t get_xattr(const FileAt& file, const char* attr, void* buf, size_t size) {
  if (file.readable) return fgetxattr(file.fd.get(), attr, buf, size);
  if (file.dir == AT_FDCWD) return lgetxattr(file.name.c_str(), attr, buf, size);
  if (have_getxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
    long n = ::syscall(SYS_getxattrat, file.dir, file.name.c_str(), AT_SYMLINK_NOFOLLOW, attr,
                       &args, sizeof args);
    // A kernel without it says ENOSYS; a system call filter that predates it (a service's
    // SystemCallFilter=) says what it was told to, EPERM by default.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    have_getxattrat.store(false, std::memory_order_relaxed);
  }
  // A regular file or a directory is read through a descriptor of its own, which needs no /proc
  // (an installer's chroot often lacks it); anything else by its path through /proc.
  auto own = open_at(file.dir, file.name);
  if (!own) return -1;
  if (own->readable) return fgetxattr(own->fd.get(), attr, buf, size);
  ssize_t n = lgetxattr(own->at_path().c_str(), attr, buf, size);
  // The entry is there, so a missing path is a missing /proc: no way left to read it by name.
  if (n < 0 && errno == ENOENT) errno = ENOTSUP;
  return n;
}

FileAt entry_here(const char* name, unsigned char type) {
  FileAt f;
  f.dir = AT_FDCWD;
  f.name = name;
  f.st.st_mode = DTTOIF(type);
  return f;
}

std::optional<FileAt> open_at(int dir, std::string_view name) {
  FileAt f;
  f.dir = dir;
  f.name = name;
  // The type first, without opening: opening a FIFO releases its writer, opening a device can
  // act on it (a tty line, a tape drive, a watchdog).
  struct stat seen;
  if (fstatat(dir, f.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISREG(seen.st_mode) || S_ISDIR(seen.st_mode)) {
    // Not blocking, should a FIFO have taken the name since.
    f.fd.reset(
        openat(dir, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    f.readable = static_cast<bool>(f.fd);
  }
  if (!f.fd) {
    // A link, a FIFO, a socket, a device, or a file that may not be read: the entry itself,
    // without its bytes.
    f.fd.reset(openat(dir, f.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd) return std::nullopt;
  }
  if (fstat(f.fd.get(), &f.st) != 0) return std::nullopt;
  if (!same_file(seen, f.st)) {
    // Swapped since it was typed: whatever holds the name now is not what was looked at.
    errno = EAGAIN;
    return std::nullopt;
  }
  return f;
}

std::optional<FileAt> open_path(std::string_view path) {
  if (path.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) name.push_back('.');
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::nullopt;
  auto f = open_at(dir_fd.get(), name);
  if (f) f->owned_dir = std::move(dir_fd);
  return f;
}

std::optional<std::string> read_all(const FileAt& file, size_t max) {
  if (!file.is_regular() || !file.readable) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (content.size() + static_cast<size_t>(n) > max) {
      errno = EFBIG;
      return std::nullopt;
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

Root::Root() : fd_(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Root::Root(std::string prefix)
    : prefix_(std::move(prefix)),
      fd_(::open(prefix_.empty() ? "/" : prefix_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

const char* lookup_error(int err) {
  if (err == kUnsafeLink) return "a link on its way can be changed by a user other than root";
  return std::strerror(err);
}

std::optional<Root::Found> Root::locate(std::string_view path, LastLink last) const {
  if (!fd_ || path.empty()) {
    errno = fd_ ? ENOENT : EBADF;
    return std::nullopt;
  }
  // The directories from the root down to where the lookup stands, their names, and whether
  // only root can change each of them and every one above it (the root itself is the caller's
  // choice).
  std::vector<Fd> dirs;
  std::vector<std::string> names;
  std::vector<bool> root_only{true};
  dirs.push_back(dup_fd(fd_.get()));
  if (!dirs.back()) return std::nullopt;
  auto found = [&](std::string name) {
    std::string below;
    for (const std::string& n : names) below.append("/").append(n);
    if (name != ".") below.append("/").append(name);
    if (below.empty()) below.push_back('/');
    return Found{std::move(dirs.back()), std::move(name), std::move(below), root_only.back()};
  };
  auto fail = [](int err) -> std::optional<Found> {
    errno = err;
    return std::nullopt;
  };

  // `todo` holds what is left to look up from `pos` on; a link's target is put in front of it.
  std::string todo(path);
  size_t pos = 0;
  int links = 0;
  for (;;) {
    std::string_view part = next_component(todo, pos);
    if (part.empty()) return found(".");
    if (part == "..") {
      // Never above the root: its own ".." stays at the root.
      if (dirs.size() > 1) {
        dirs.pop_back();
        names.pop_back();
        root_only.pop_back();
      }
      continue;
    }
    size_t rest = pos;
    bool is_last = next_component(todo, rest).empty();
    std::string name(part);
    if (is_last && last == LastLink::keep) return found(std::move(name));
    Fd sub(openat(dirs.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) {
      struct stat st;
      if (fstat(sub.get(), &st) != 0) return std::nullopt;
      root_only.push_back(root_only.back() && only_trusted(st));
      dirs.push_back(std::move(sub));
      names.push_back(std::move(name));
      continue;
    }
    if (errno != ENOTDIR && errno != ELOOP) return fail(errno);
    char target[PATH_MAX];
    ssize_t n = readlinkat(dirs.back().get(), name.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link: a file, which ends the lookup only as its last component.
      if (!is_last) return fail(ENOTDIR);
      return found(std::move(name));
    }
    // A link is followed only where no user but root (or the one the lookup runs as) can change it
    // or swap it for another: its own owner root, and every directory on its way root's alone (a
    // user's link, or any link in a user's directory, could send the lookup anywhere, at any
    // moment).
    struct stat link;
    if (!root_only.back() ||
        fstatat(dirs.back().get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !trusted_owner(link.st_uid)) {
      return fail(kUnsafeLink);
    }
    if (static_cast<size_t>(n) >= sizeof target) return fail(ENAMETOOLONG);
    if (++links > kMaxLinks) return fail(ELOOP);
    if (n > 0 && target[0] == '/') {
      dirs.resize(1);
      names.clear();
      root_only.resize(1);
    }
    todo = std::string(target, static_cast<size_t>(n)) + "/" + todo.substr(pos);
    pos = 0;
  }
}

std::optional<FileAt> Root::open(std::string_view path, LastLink last) const {
  if (relative_here(path) && last == LastLink::keep) return open_path(path);
  auto where = locate(path, last);
  if (!where) return std::nullopt;
  auto f = open_at(where->dir.get(), where->name);
  if (f) f->owned_dir = std::move(where->dir);
  return f;
}

Fd Root::open_dir(std::string_view dir, bool& keep) const {
  if (relative_here(dir) && !dir.empty()) {
    keep = false;
    return Fd(::open(std::string(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  auto where = locate(std::string(dir) + "/", LastLink::follow);
  if (!where) return Fd();
  // A path that ends in a directory ends the lookup in that directory itself; one that ends in a
  // file (or a link to one) ends beside it, and names no directory.
  if (where->name != ".") {
    errno = ENOTDIR;
    return Fd();
  }
  // A directory that a user other than root can rename away (or one of whose parents can be) may
  // no longer be at its path by the next lookup: it serves this one only.
  keep = where->root_only;
  return std::move(where->dir);
}

bool Root::cached_dir(std::string_view dir, DirCache& cache) const {
  if (cache.dir && cache.kept && cache.path == dir) return true;
  cache.dir = open_dir(dir, cache.kept);
  if (!cache.dir) return false;
  cache.path = dir;
  return true;
}

std::shared_ptr<const Fd> SharedDirs::find(std::string_view dir) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = by_dir_.find(dir);
  if (it == by_dir_.end()) return nullptr;
  used_.splice(used_.begin(), used_, it->second);
  return it->second->second;
}

void SharedDirs::keep(std::string_view dir, std::shared_ptr<const Fd> fd) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (bound_ == 0 || by_dir_.count(dir) != 0) return;
  if (used_.size() >= bound_) {
    by_dir_.erase(used_.back().first);
    used_.pop_back();
  }
  used_.emplace_front(std::string(dir), std::move(fd));
  by_dir_.emplace(used_.front().first, used_.begin());
}

std::optional<FileAt> Root::open(std::string_view path, DirCache& cache) const {
  auto f = entry(path, cache);
  // A path that names no entry of a directory was opened whole already.
  if (!f || f->fd) return f;
  return open_at(f->dir, f->name);
}

std::optional<FileAt> Root::entry(std::string_view path, DirCache& cache) const {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash == std::string_view::npos || name.empty() || name == "." || name == "..") {
    return open(path, LastLink::keep);
  }
  if (!cached_dir(path.substr(0, slash), cache)) return std::nullopt;
  FileAt f;
  f.dir = cache.dir.get();
  f.name = name;
  return f;
}

std::optional<FileAt> Root::entry(std::string_view path, SharedDirs& dirs, SharedDir& held) const {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash == std::string_view::npos || name.empty() || name == "." || name == "..") {
    return open(path, LastLink::keep);
  }
  std::string_view dir = path.substr(0, slash);
  if (!held.dir || !held.kept || held.path != dir) {
    held.dir = dirs.find(dir);
    held.kept = static_cast<bool>(held.dir);
    if (!held.dir) {
      Fd fd = open_dir(dir, held.kept);
      if (!fd) return std::nullopt;
      held.dir = std::make_shared<const Fd>(std::move(fd));
      if (held.kept) dirs.keep(dir, held.dir);
    }
    held.path = dir;
  }
  FileAt f;
  f.dir = held.dir->get();
  f.name = name;
  return f;
}

std::optional<std::string> Root::resolve(std::string_view path, LastLink last) const {
  auto where = locate(path, last);
  if (!where) return std::nullopt;
  if (last == LastLink::follow) {
    // The end of the lookup must exist.
    struct stat st;
    if (fstatat(where->dir.get(), where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
  }
  return prefix_ + where->path;
}

}  // namespace util
