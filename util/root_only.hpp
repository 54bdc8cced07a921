// Whether a user other than root could change a file or what a directory holds: the trust that
// the dpkg hook and `halvoctl trust` give a file rests on it.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "util/fd.hpp"

namespace util {

// Only root may change it: owned by root, and neither its group nor others may write it.
bool only_root(const struct stat& st);

// Directories opened component by component from a top directory, no link followed (the caller
// resolved the path already, so a link in its place now is a change), each opened once and
// kept for the lifetime of this object.
class RootOnlyDirs {
 public:
  struct Dir {
    Fd fd;          // O_PATH; invalid when a component could not be opened
    int error = 0;  // then, why not
    // The first directory from the top down that a user other than root can change: empty when
    // only root can change this one and every one above it.
    std::string writable;
    bool only_root() const { return writable.empty(); }
  };

  // `top` is the directory "/" names.
  explicit RootOnlyDirs(Fd top);

  // The directory at the absolute path `path`, below the top.
  const Dir& open(const std::string& path);

 private:
  std::map<std::string, Dir, std::less<>> dirs_;
};

}  // namespace util
