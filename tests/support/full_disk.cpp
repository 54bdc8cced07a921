/*
 * Mounts a size-limited tmpfs, and fills a small file system by writing one file until a write
 * fails.
 */
#include "tests/support/full_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "tests/support/sandbox.hpp"

namespace testsupport {

SmallTmpfs::SmallTmpfs(std::string path, std::string_view size) : path_(std::move(path)) {
  make_dirs(path_);
  std::string options = "size=" + std::string(size);
  // A refused mount only leaves mounted_ false, and the destructor then unmounts nothing.
  mounted_ = ::mount("halvo-small", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH lets the unmount go through even while files in it are still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

std::string fill_file_system(const std::string& dir) {
  constexpr unsigned long long kLargestFilled = 64ull << 20;
  struct statvfs fs;
  // The total size counts, not the free space: a tmpfs of 128m is over the 64 MiB limit and aborts
  // even when empty.
  if (::statvfs(dir.c_str(), &fs) != 0 ||
      static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize > kLargestFilled) {
    std::abort();
  }
  std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  // A short write takes the last bytes; the write after it fails with ENOSPC.
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  return path;
}

}  // namespace testsupport
