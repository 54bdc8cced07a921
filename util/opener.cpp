#include "util/opener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "util/root_only.hpp"

namespace util {
namespace {

// The same file of the same type: an inode number freed and given to a new file between two
// looks must not pass for the file first seen.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace

Opened open_file(DirAt dir, std::string_view name, unsigned flags) {
  Opened out;
  auto fail = [&out](OpenFault fault, int err = 0) {
    out.fault = fault;
    out.error = err;
    if (err != 0) errno = err;
    return std::move(out);
  };
  FileAt f;
  f.dir = dir.fd;
  f.name = name;
  // The type first, without opening: opening a FIFO releases its writer, opening a device can
  // act on it (a tty line, a tape drive, a watchdog).
  if (::fstatat(dir.fd, f.name.c_str(), &out.seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(OpenFault::missing, errno);
  }
  bool regular = S_ISREG(out.seen.st_mode), dir_typed = S_ISDIR(out.seen.st_mode);
  if (((flags & kRegularOnly) && !regular) || ((flags & kDirectoryOnly) && !dir_typed)) {
    return fail(OpenFault::wrong_type);
  }
  if (flags & kRootOnly) {
    if (!dir.root_only) return fail(OpenFault::dir_replaceable);
    if (!only_root(out.seen)) return fail(OpenFault::replaceable);
  }
  if (flags & kDirectoryOnly) {
    f.fd.reset(::openat(dir.fd, f.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd) return fail(OpenFault::cannot_open, errno);
  } else if (regular || dir_typed) {
    // Not blocking, should a FIFO have taken the name since.
    f.fd.reset(::openat(dir.fd, f.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    f.readable = static_cast<bool>(f.fd);
    if (!f.fd && (flags & kRegularOnly)) return fail(OpenFault::cannot_open, errno);
  }
  if (!f.fd) {
    // A link, a FIFO, a socket, a device, or a file that may not be read: the entry itself,
    // without its bytes.
    f.fd.reset(::openat(dir.fd, f.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd) return fail(OpenFault::cannot_open, errno);
  }
  if (::fstat(f.fd.get(), &f.st) != 0) return fail(OpenFault::cannot_open, errno);
  // Swapped since it was typed, or changed since it was checked: whatever holds the name now is
  // not what was looked at.
  if (!same_file(out.seen, f.st) || ((flags & kRootOnly) && !only_root(f.st))) {
    return fail(OpenFault::changed);
  }
  out.file = std::move(f);
  return out;
}

}  // namespace util
