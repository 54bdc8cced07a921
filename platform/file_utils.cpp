#include "platform/file_utils.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace {

// Collects the relative paths of the files and links below a directory. Directories are read
// with getdents64 into one buffer for the whole walk: a directory stream would allocate and free
// a buffer of its own for every directory of a whole file system.
class Walk {
 public:
  explicit Walk(std::vector<std::string>& out) : out_(out) {}

  // Takes `dir_fd` over and closes it; `prefix` names the directory relative to the start and
  // is given back as it came.
  void dir(util::Fd dir_fd, std::string& prefix) {
    std::vector<std::string> subdirs;
    for (;;) {
      ssize_t n = getdents64(dir_fd.get(), buf_, sizeof buf_);
      if (n <= 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf_ + pos);
        pos += e->d_reclen;
        entry(dir_fd.get(), e->d_name, e->d_type, prefix, subdirs);
      }
    }
    // The buffer is free again only once this directory is read to its end.
    for (const std::string& name : subdirs) {
      util::Fd sub(
          openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      size_t len = prefix.size();
      prefix.append(name).push_back('/');
      dir(std::move(sub), prefix);
      prefix.resize(len);
    }
  }

 private:
  void entry(int dir_fd, const char* name, unsigned char type, const std::string& prefix,
             std::vector<std::string>& subdirs) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_REG || type == DT_LNK) {
      out_.push_back(prefix + name);
    } else if (type == DT_DIR) {
      subdirs.emplace_back(name);
    }
  }

  std::vector<std::string>& out_;
  alignas(dirent64) char buf_[32 * 1024];  // left uninitialised: the kernel fills what it returns
};

template <typename Ehdr, typename Phdr>
int classify_elf(int fd, const char* path) {
  Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return HALVO_FT_OTHER;
  switch (eh.e_type) {
    case ET_EXEC:
      return HALVO_FT_PROGRAM;
    case ET_REL: {
      size_t len = std::strlen(path);
      return len >= 3 && std::strcmp(path + len - 3, ".ko") == 0 ? HALVO_FT_KMODULE
                                                                 : HALVO_FT_OTHER;
    }
    case ET_DYN:
      break;
    default:
      return HALVO_FT_OTHER;
  }
  // A shared object with a program interpreter is a position-independent executable.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM)
    return HALVO_FT_LIBRARY;
  std::vector<Phdr> ph(eh.e_phnum);
  ssize_t want = static_cast<ssize_t>(ph.size() * sizeof(Phdr));
  if (pread(fd, ph.data(), want, static_cast<off_t>(eh.e_phoff)) != want) return HALVO_FT_LIBRARY;
  bool interp =
      std::any_of(ph.begin(), ph.end(), [](const Phdr& p) { return p.p_type == PT_INTERP; });
  return interp ? HALVO_FT_PROGRAM : HALVO_FT_LIBRARY;
}

}  // namespace

extern "C" char** get_file_list_from_dir(const char* dir, int* count) {
  util::Fd root(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return nullptr;
  std::vector<std::string> rel;
  std::string prefix;
  Walk(rel).dir(std::move(root), prefix);
  std::sort(rel.begin(), rel.end());

  auto** list = static_cast<char**>(std::calloc(rel.size() + 1, sizeof(char*)));
  if (!list) return nullptr;
  std::string base = dir;
  for (size_t i = 0; i < rel.size(); ++i) {
    std::string full = base + "/" + rel[i];
    list[i] = strdup(full.c_str());
    if (!list[i]) {
      for (size_t j = 0; j < i; ++j) std::free(list[j]);
      std::free(list);
      return nullptr;
    }
  }
  *count = static_cast<int>(rel.size());
  return list;
}

extern "C" int parse_file_type(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return HALVO_FT_LINK;
  if (!S_ISREG(st.st_mode)) return -1;
  util::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return -1;
  unsigned char ident[EI_NIDENT] = {};
  ssize_t n = pread(fd.get(), ident, sizeof ident, 0);
  if (n < 0) return -1;
  if (n >= 2 && ident[0] == '#' && ident[1] == '!') return HALVO_FT_SCRIPT;
  if (n < EI_NIDENT || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return HALVO_FT_OTHER;
  // Only the machine's own byte order is read field by field.
  const unsigned char native =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != native) return HALVO_FT_OTHER;
  if (ident[EI_CLASS] == ELFCLASS64) return classify_elf<Elf64_Ehdr, Elf64_Phdr>(fd.get(), path);
  if (ident[EI_CLASS] == ELFCLASS32) return classify_elf<Elf32_Ehdr, Elf32_Phdr>(fd.get(), path);
  return HALVO_FT_OTHER;
}

extern "C" int path_is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

extern "C" int path_is_link(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

extern "C" int path_is_same(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace platform {

FileList::~FileList() {
  if (!entries_) return;
  for (int i = 0; i < count_; ++i) std::free(entries_[i]);
  std::free(entries_);
}

}  // namespace platform
