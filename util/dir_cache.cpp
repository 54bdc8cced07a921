/*
 * Keeps a bounded list of open directories in order of use, with a map for lookup by path, both
 * under one mutex.
 */
#include "util/dir_cache.hpp"

namespace util {

std::shared_ptr<const Fd> SharedDirs::find(std::string_view dir) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = by_dir_.find(dir);
  if (it == by_dir_.end()) return nullptr;
  used_.splice(used_.begin(), used_, it->second);
  return it->second->second;
}

void SharedDirs::keep(std::string_view dir, std::shared_ptr<const Fd> fd) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (bound_ == 0 || by_dir_.count(dir) != 0) return;
  if (used_.size() >= bound_) {
    // The map's key is a view of this node's string, so the map entry must go before the node.
    by_dir_.erase(used_.back().first);
    used_.pop_back();
  }
  used_.emplace_front(std::string(dir), std::move(fd));
  by_dir_.emplace(used_.front().first, used_.begin());
}

}  // namespace util
