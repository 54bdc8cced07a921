// Directories kept open for the next lookups through a Root (util/file_at.hpp), which decides
// which directories may be kept.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace util {

// The directory of the last lookup through a Root, held for the next lookup in the same
// directory: lists name their files directory by directory. One per thread. It holds the
// directory alone, or holds one taken from SharedDirs (which then keeps it for other threads
// too); either way it stays open as long as it is held, and a file opened through it must not
// outlive the next lookup.
struct DirCache {
  std::string path;
  std::shared_ptr<const Fd> dir;
  bool kept = false;  // `dir` may serve the next lookup in `path` (see Root)
};

// A DirCache as work spread over threads holds it while it looks files up through SharedDirs.
using SharedDir = DirCache;

// DirCaches for work spread over threads: a job takes one and gives it back, so consecutive
// files of one directory mostly find that directory looked up already.
class DirCaches {
 public:
  DirCache take() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (free_.empty()) return {};
    DirCache cache = std::move(free_.back());
    free_.pop_back();
    return cache;
  }
  void give(DirCache cache) {
    std::lock_guard<std::mutex> hold(mutex_);
    free_.push_back(std::move(cache));
  }

 private:
  std::mutex mutex_;
  std::vector<DirCache> free_;
};

// Directories of one Root looked up for work spread over threads, kept open for the next lookups
// in them wherever the work's files come from: at most `bound` at once, the least recently used
// closed first (a thread still reading through it keeps it open until it is done).
class SharedDirs {
 public:
  explicit SharedDirs(size_t bound) : bound_(bound) {}
  // The directory kept for `dir`, null when none is.
  std::shared_ptr<const Fd> find(std::string_view dir);
  void keep(std::string_view dir, std::shared_ptr<const Fd> fd);

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Fd>>;
  size_t bound_;
  std::mutex mutex_;
  std::list<Entry> used_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_dir_;
};

}  // namespace util
