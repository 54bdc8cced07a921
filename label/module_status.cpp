/*
 * Reports on the running security module, partly by calls into the platform's scene interface and
 * partly by reading small text files. Both file readers collect into a local string through
 * read_text. The caller's string is replaced only once the read has succeeded, so a failure leaves
 * it untouched.
 */
#include "label/module_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.hpp"
#include "platform/scene.h"
#include "util/fd.hpp"

namespace label {
namespace {

// One read of at most `max` bytes; the text ends at the first NUL. -1 on a failed read.
ssize_t read_text(int fd, size_t max, std::string& out) {
  char buf[256] = {};
  // `max` must not exceed the 256 bytes of `buf`; the callers pass 255 and 8.
  ssize_t n = ::read(fd, buf, max);
  if (n > 0) out.assign(buf, strnlen(buf, static_cast<size_t>(n)));
  return n;
}

}  // namespace

int module_is_disabled() { return halvo_scene_getstatus() == 0 ? 1 : 0; }

int process_label_read(int pid, std::string& out) {
  if (module_is_disabled() == 1) {
    errno = EOPNOTSUPP;
    return -1;
  }
  std::string dir = "/proc/" + std::to_string(pid) + "/";
  std::string path = dir + base::kProcessLabelName;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) path = dir + base::kProcessSharedLabelName;
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::string text;
  if (read_text(fd.get(), 255, text) <= 0) return -1;
  out = std::move(text);
  return 0;
}

int module_status_get(int item) {
  if ((item >= 0 && item <= 6) || item == 10 || item == 11)
    return halvo_scene_get_module_status(item);
  if (item == 9) return halvo_scene_get_sm_status(9);
  if (item == 7 || item == 8) return -2;
  return -1;
}

int module_version_read(std::string& out) {
  util::Fd fd(::open(base::kModuleVersionPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? -2 : -3;
  std::string text;
  // Unlike in process_label_read, a read of zero bytes succeeds here and gives an empty version.
  if (read_text(fd.get(), 8, text) < 0) return -3;
  out = std::move(text);
  return 0;
}

}  // namespace label
