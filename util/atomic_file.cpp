#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "util/fd.hpp"
#include "util/file.hpp"

namespace util {

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process umask, read without changing it: setting and restoring it would race with other
// threads creating files meanwhile.
mode_t current_umask() {
  if (auto status = read_small_file("/proc/self/status", 8192)) {
    auto pos = status->find("\nUmask:");
    if (pos != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status->c_str() + pos + 7, nullptr, 8));
  }
  return 022;
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  // A hidden name keeps the temporary file out of directory scans that look for finished files.
  tmp_path_ = dir_of(target_) + "/." + base_of(target_) + ".XXXXXX";
  int fd = ::mkostemp(tmp_path_.data(), O_CLOEXEC);
  if (fd < 0) {
    tmp_path_.clear();
    return;
  }
  stream_ = ::fdopen(fd, "w");
  if (!stream_) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmp_path_.c_str());
    tmp_path_.clear();
    errno = saved;
  }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::write(std::string_view data) {
  if (!stream_) return;
  if (std::fwrite(data.data(), 1, data.size(), stream_) != data.size()) write_failed_ = true;
}

void AtomicFile::discard() {
  int saved = errno;
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!tmp_path_.empty()) {
    ::unlink(tmp_path_.c_str());
    tmp_path_.clear();
  }
  errno = saved;
}

bool AtomicFile::commit() {
  if (!stream_) return false;
  bool ok = !write_failed_ && !std::ferror(stream_) && std::fflush(stream_) == 0;
  int fd = ::fileno(stream_);
  struct stat old;
  mode_t mode =
      ::stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~current_umask());
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  FILE* stream = std::exchange(stream_, nullptr);
  if (std::fclose(stream) != 0) ok = false;
  if (!ok) {
    if (errno == 0) errno = EIO;
    discard();
    return false;
  }
  if (::rename(tmp_path_.c_str(), target_.c_str()) != 0) {
    discard();
    return false;
  }
  tmp_path_.clear();
  Fd dir(::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) std::ignore = ::fsync(dir.get());
  return true;
}

bool write_file_atomic(const std::string& target, std::string_view content) {
  AtomicFile file(target);
  if (!file.ok()) return false;
  file.write(content);
  return file.commit();
}

}  // namespace util
