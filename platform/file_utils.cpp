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
#include <string_view>
#include <utility>
#include <vector>

#include "util/dir_walk.hpp"
#include "util/fd.hpp"

namespace {

// Reads `size` bytes at `offset` from the head already read when it holds them, else from `fd`.
bool read_at(int fd, const unsigned char* head, size_t n, void* dst, size_t size, size_t offset) {
  if (offset <= n && size <= n - offset) {
    std::memcpy(dst, head + offset, size);
    return true;
  }
  return pread(fd, dst, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The name every kernel module ends in: an ELF relocatable of that name is one.
constexpr std::string_view kModuleSuffix = ".ko";

// The compressed forms of a kernel module that the kernel decompresses itself (modprobe hands it
// the file as stored), each told by its name and by the magic its content starts with. What the
// compressed content holds is not read: the kernel checks the module it unpacks, and unpacking
// what any user may have written would be one more parser in a root program.
struct CompressedModule {
  std::string_view suffix;
  std::string_view magic;
};
constexpr CompressedModule kCompressedModules[] = {
    {".ko.xz", std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6)},
    {".ko.zst", "\x28\xB5\x2F\xFD"},
    {".ko.gz", "\x1F\x8B"},
};
constexpr size_t kMagicMax = 6;
static_assert(std::ranges::all_of(kCompressedModules, [](const CompressedModule& form) {
  return form.magic.size() <= kMagicMax;
}));

// Whether the regular file open on `fd`, named `name`, is a kernel module in a compressed form.
bool compressed_module(int fd, std::string_view name, const unsigned char* head, size_t n) {
  for (const CompressedModule& form : kCompressedModules) {
    if (!name.ends_with(form.suffix)) continue;
    char magic[kMagicMax];
    return read_at(fd, head, n, magic, form.magic.size(), 0) &&
           std::string_view(magic, form.magic.size()) == form.magic;
  }
  return false;
}

template <typename Ehdr, typename Phdr>
int classify_elf(int fd, const char* path, const unsigned char* head, size_t n) {
  Ehdr eh;
  if (!read_at(fd, head, n, &eh, sizeof eh, 0)) return HALVO_FT_OTHER;
  switch (eh.e_type) {
    case ET_EXEC:
      return HALVO_FT_PROGRAM;
    case ET_REL:
      return std::string_view(path).ends_with(kModuleSuffix) ? HALVO_FT_KMODULE : HALVO_FT_OTHER;
    case ET_DYN:
      break;
    default:
      return HALVO_FT_OTHER;
  }
  // A shared object with a program interpreter is a position-independent executable.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM)
    return HALVO_FT_LIBRARY;
  std::vector<Phdr> ph(eh.e_phnum);
  if (!read_at(fd, head, n, ph.data(), ph.size() * sizeof(Phdr), eh.e_phoff)) {
    return HALVO_FT_LIBRARY;
  }
  bool interp =
      std::any_of(ph.begin(), ph.end(), [](const Phdr& p) { return p.p_type == PT_INTERP; });
  return interp ? HALVO_FT_PROGRAM : HALVO_FT_LIBRARY;
}

}  // namespace

extern "C" char** get_file_list_from_dir(const char* dir, int* count) {
  std::vector<std::string> rel;
  bool ok = util::walk_dir(util::Fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                           [&rel](const util::DirEntry& e) {
                             if (e.type == DT_REG || e.type == DT_LNK) rel.emplace_back(e.rel);
                             return util::Visit::descend;
                           });
  if (!ok) return nullptr;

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
  util::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A link (or a file that cannot be read) is typed from a handle of the entry itself.
  if (!fd) fd.reset(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  return parse_file_type_fd(fd.get(), path);
}

extern "C" int parse_file_type_fd(int fd, const char* name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return HALVO_FT_LINK;
  // Only a regular file is ever read: a FIFO or a device could block or never end.
  if (!S_ISREG(st.st_mode)) return -1;
  unsigned char ident[EI_NIDENT] = {};
  ssize_t n = pread(fd, ident, sizeof ident, 0);
  if (n < 0) return -1;
  return parse_file_type_buf(fd, name, ident, static_cast<size_t>(n));
}

extern "C" int parse_file_type_buf(int fd, const char* name, const unsigned char* head, size_t n) {
  if (compressed_module(fd, name, head, n)) return HALVO_FT_KMODULE;
  if (n >= 2 && head[0] == '#' && head[1] == '!') return HALVO_FT_SCRIPT;
  if (n < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0) return HALVO_FT_OTHER;
  // Only the machine's own byte order is read field by field.
  const unsigned char native =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (head[EI_DATA] != native) return HALVO_FT_OTHER;
  if (head[EI_CLASS] == ELFCLASS64) return classify_elf<Elf64_Ehdr, Elf64_Phdr>(fd, name, head, n);
  if (head[EI_CLASS] == ELFCLASS32) return classify_elf<Elf32_Ehdr, Elf32_Phdr>(fd, name, head, n);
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
