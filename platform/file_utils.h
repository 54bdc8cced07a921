// File listing, typing and path tests of the module's core support library (libhalvo_core).
// The declarations are the library's C interface; file_utils.cpp is our stand-in for it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// File type index, as parse_file_type returns it and as scan lists and whitelist rows name it.
enum halvo_file_type {
  HALVO_FT_PROGRAM = 0,
  HALVO_FT_LIBRARY = 1,
  HALVO_FT_SCRIPT = 2,
  HALVO_FT_KMODULE = 3,
  HALVO_FT_OTHER = 4,
  HALVO_FT_LINK = 5,
};

// Lists the regular files and symbolic links below `dir`, recursively, sorted bytewise by their
// path relative to `dir`. Each entry is `dir` as passed, '/', and that relative path. Symbolic
// links to directories are listed, not descended into. Sets `*count` and returns a malloc'ed
// array of malloc'ed entries that the caller frees; NULL on failure.
char** get_file_list_from_dir(const char* dir, int* count);

// The file type index of `path` (a link itself is HALVO_FT_LINK), or -1 when the path is
// missing, unreadable or neither a regular file nor a link. Thread-safe.
int parse_file_type(const char* path);

// Our stand-in's descriptor forms of parse_file_type, for callers that look a file up once:
// the type of the file open on `fd` (an O_PATH handle of a link is HALVO_FT_LINK; anything but a
// regular file or a link is -1 and never read), with `name` (its path or last component) telling
// a kernel module: an ELF relocatable named "*.ko", or a file named "*.ko.xz", "*.ko.zst" or
// "*.ko.gz" whose content starts with that compression's magic (the forms the kernel loads). The
// _buf form is given the first `n` bytes of the file, already read, and reads more only when an
// ELF header or a magic longer than `n` needs it.
int parse_file_type_fd(int fd, const char* name);
int parse_file_type_buf(int fd, const char* name, const unsigned char* head, size_t n);

int path_is_dir(const char* path);
int path_is_link(const char* path);
// 1 when both paths name the same file (same device and inode), 0 otherwise.
int path_is_same(const char* a, const char* b);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

namespace platform {

// Owns what get_file_list_from_dir hands out.
class FileList {
 public:
  explicit FileList(const std::string& dir) {
    entries_ = get_file_list_from_dir(dir.c_str(), &count_);
  }
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;
  ~FileList();

  // False when the listing failed (as opposed to an empty listing).
  bool ok() const { return entries_ != nullptr; }
  int size() const { return entries_ ? count_ : 0; }
  const char* operator[](int i) const { return entries_[i]; }

 private:
  char** entries_ = nullptr;
  int count_ = 0;
};

}  // namespace platform
#endif
