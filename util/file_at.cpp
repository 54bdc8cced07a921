/*
 * Opens single entries through a descriptor of their directory and reads them through the
 * resulting handle. open_path splits off the last name, opens the directory and passes both to
 * open_at. read_all then needs only the handle, not the path.
 */
#include "util/file_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/opener.hpp"

namespace util {

std::string FileAt::at_path() const {
  if (dir == AT_FDCWD) return name;
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

FileAt entry_here(const char* name, unsigned char type) {
  FileAt f;
  f.dir = AT_FDCWD;
  f.name = name;
  f.st.st_mode = DTTOIF(type);
  return f;
}

std::optional<FileAt> open_at(int dir, std::string_view name) {
  Opened o = open_file({dir, false}, name, kOpenAny);
  if (!o.file && o.fault == OpenFault::changed) errno = EAGAIN;
  return std::move(o.file);
}

std::optional<FileAt> open_path(std::string_view path) {
  if (path.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  // "/usr/bin/ls" gives "/usr/bin" and "ls", plain "ls" gives "." and "ls", and "/" gives "/" with
  // an empty name, which becomes "." below.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) name.push_back('.');
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::nullopt;
  auto f = open_at(dir_fd.get(), name);
  // Without this the directory would close on return, and the result's `dir` would no longer be
  // usable.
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
    // Checked before appending: content of exactly `max` bytes passes, one byte more fails with
    // EFBIG.
    if (content.size() + static_cast<size_t>(n) > max) {
      errno = EFBIG;
      return std::nullopt;
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace util
