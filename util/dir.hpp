// Owner of a directory stream.
#pragma once

#include <dirent.h>

#include <memory>

namespace util {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace util
