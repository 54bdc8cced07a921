/*
 * Small helpers that open a path close-on-exec, repeat their one system call when a signal
 * interrupts it, and leave errno for the caller on failure.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace util {

std::optional<std::string> read_small_file(const std::string& path, size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string buf(max, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // A file longer than `max` comes back cut off without an error, and an empty one as an empty
  // string.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<ssize_t> write_existing_file(const std::string& path, std::string_view data) {
  // An attribute is never a link: one in its place is not followed.
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  ssize_t n;
  do {
    n = ::write(fd.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

Fd lock_dir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fd;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing the descriptor can change errno, so the error from flock is kept across it.
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

}  // namespace util
