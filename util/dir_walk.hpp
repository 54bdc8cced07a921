// Walking a directory tree through descriptors: each directory is opened relative to the one
// that holds it, never following a link, so whoever owns a directory of the tree cannot send the
// walk outside it by swapping a subdirectory for a link.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace util {

// One entry of a directory, as the walk finds it.
struct DirEntry {
  int dir_fd;            // the directory that holds it, open for the duration of the call
  const char* name;      // its name there
  std::string_view rel;  // its path relative to the start of the walk
  unsigned char type;    // DT_REG, DT_DIR, DT_LNK, ... (from the directory or fstatat)
};

// What to do with a directory entry.
enum class Visit { skip, descend };

// Whether the walk makes each directory the working directory while its entries are visited, so
// that `visit` can name an entry by its name alone: the cheapest lookup there is, and one that
// cannot leave the directory. The caller's working directory is back when the walk ends. Not for
// programs that use relative paths on other threads meanwhile.
enum class InDir { no, yes };

// Calls `visit` for every entry below `dir` (taken over), "." and ".." aside, depth first and in
// bytewise order of the entries' relative paths. A directory is descended into when `visit`
// returns Visit::descend for it; a subdirectory that cannot be opened is passed over. False
// when `dir` is not an open directory (or, with InDir::yes, when the working directory cannot be
// kept).
bool walk_dir(Fd dir, const std::function<Visit(const DirEntry&)>& visit, InDir in_dir = InDir::no);

}  // namespace util
