#include "util/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace util {
namespace {

unsigned char type_of(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

struct Name {
  std::string name;
  unsigned char type;
  // A directory sorts as its name with a '/' after it, so that a depth-first walk gives the
  // order of a sorted list of whole relative paths ("a.txt" before "a/b").
  bool operator<(const Name& other) const {
    size_t n = std::min(name.size(), other.name.size());
    int c = std::memcmp(name.data(), other.name.data(), n);
    if (c != 0) return c < 0;
    auto at = [n](const Name& x) -> int {
      if (x.name.size() > n) return static_cast<unsigned char>(x.name[n]);
      return x.type == DT_DIR ? '/' : -1;
    };
    return at(*this) < at(other);
  }
};

class Walker {
 public:
  Walker(const std::function<Visit(const DirEntry&)>& visit, InDir in_dir)
      : visit_(visit), in_dir_(in_dir == InDir::yes), buf_(new char[kBufSize]) {}

  void dir(const Fd& dir_fd, std::string& rel) {
    std::vector<Name> names;
    // Directories are read with getdents64 into one buffer for the whole walk: a directory
    // stream would allocate a buffer of its own for every directory of a whole file system.
    for (;;) {
      ssize_t n = getdents64(dir_fd.get(), buf_.get(), kBufSize);
      if (n <= 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf_.get() + pos);
        pos += e->d_reclen;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = type_of(st.st_mode);
        }
        names.push_back({e->d_name, type});
      }
    }
    std::sort(names.begin(), names.end());
    size_t len = rel.size();
    bool here = in_dir_ && fchdir(dir_fd.get()) == 0;
    for (const Name& n : names) {
      // A directory that could not be entered has its entries visited as no one's: skipped.
      if (in_dir_ && !here) break;
      rel.append(n.name);
      if (visit_({dir_fd.get(), n.name.c_str(), rel, n.type}) == Visit::descend &&
          n.type == DT_DIR) {
        Fd sub(
            openat(dir_fd.get(), n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) {
          rel.push_back('/');
          dir(sub, rel);
          if (in_dir_) here = fchdir(dir_fd.get()) == 0;
        }
      }
      rel.resize(len);
    }
  }

 private:
  static constexpr size_t kBufSize = 32 * 1024;
  const std::function<Visit(const DirEntry&)>& visit_;
  bool in_dir_;
  // Left uninitialised: the kernel fills what it returns.
  std::unique_ptr<char[]> buf_;
};

}  // namespace

bool walk_dir(Fd dir, const std::function<Visit(const DirEntry&)>& visit, InDir in_dir) {
  struct stat st;
  if (!dir || fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  Fd cwd;
  if (in_dir == InDir::yes) {
    cwd.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cwd) return false;
  }
  std::string rel;
  Walker(visit, in_dir).dir(dir, rel);
  if (cwd && fchdir(cwd.get()) != 0) return false;
  return true;
}

}  // namespace util
