// The one way a file is opened: its type taken first, without following it and without opening
// it, then opened only as what it was typed, then checked to be the very file typed. Options
// refuse anything but a regular file before it is opened, and refuse a file that a user other
// than root could change (itself, or a directory on its way) before and after it is opened.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "util/file_at.hpp"

namespace util {

// The checks of an open, combined with |.
enum OpenFlags : unsigned {
  kOpenAny = 0,
  // Anything but a regular file is refused once typed and never opened; a regular file that
  // cannot be opened for reading is refused too (no O_PATH handle in its place).
  kRegularOnly = 1u << 0,
  // Refused when a user other than root could change the file: its directory or one above it
  // (as the caller found them), or the file itself, owned by another user or writable by its
  // group or others. The file is checked on its type and again through the opened handle.
  kRootOnly = 1u << 1,
  // Anything but a directory is refused once typed and never opened; the directory is opened as
  // an O_PATH handle, for the lookups in it (no permission to read it is needed).
  kDirectoryOnly = 1u << 2,
};

// The directory a file is opened in: its descriptor (the caller's) and whether only root can
// change it and every directory above it.
struct DirAt {
  int fd = -1;
  bool root_only = false;
};

// What stopped an open, in the order the checks are made.
enum class OpenFault {
  none,
  missing,          // the entry could not be typed; `error` says why
  wrong_type,       // typed as `seen`, not of the one type kRegularOnly or kDirectoryOnly asks for
  dir_replaceable,  // kRootOnly: a directory on its way is not root's alone
  replaceable,      // kRootOnly: the file as typed (`seen`) is not root's alone
  cannot_open,      // it could not be opened; `error` says why
  changed,          // what was opened is not the file typed, or no longer passes the checks
};

struct Opened {
  std::optional<FileAt> file;  // set exactly when `fault` is none
  OpenFault fault = OpenFault::none;
  int error = 0;
  struct stat seen {};  // the entry as typed, once it was
};

// Opens the entry `name` of `dir` (the descriptor stays the caller's) with the checks of
// `flags`. Without kRegularOnly or kDirectoryOnly, a regular file or a directory is opened for
// reading when it may be, anything else (a link stays a link; a FIFO, socket or device is never
// opened for reading) as an O_PATH handle of the entry.
Opened open_file(DirAt dir, std::string_view name, unsigned flags);

}  // namespace util
