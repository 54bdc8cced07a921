#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "util/file_at.hpp"

namespace util {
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

}  // namespace util
