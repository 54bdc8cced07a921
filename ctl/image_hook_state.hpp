// The dpkg hook's state for the packages installed in an image's root, recorded by a child
// chrooted there while the run labels and digests the root's files, and kept only once the run's
// rows are in: a run that cannot load them, or dies first, leaves the hook's old state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "util/fd.hpp"
#include "util/file_at.hpp"

namespace ctl {

// The directory that holds the hook's state, as the child found it: its entries change while
// the child runs.
struct StateParent {
  dev_t dev;
  ino_t ino;
};

class HookStateChild {
 public:
  HookStateChild() = default;
  HookStateChild(const HookStateChild&) = delete;
  HookStateChild& operator=(const HookStateChild&) = delete;
  // Drops what the child recorded unless it was kept.
  ~HookStateChild() { finish(false); }

  // Starts the child and waits for it to name the directory of the hook's state. Call with no
  // other thread alive: the child is single-threaded. A child that could not be started has
  // recorded nothing.
  void start(const util::Root& root);

  // The directory whose entries change while the child runs; nullopt when it named none.
  const std::optional<StateParent>& state_parent() const { return state_parent_; }

  // Waits until the child has recorded the state (or failed to): then the directory of the
  // state stays as it is until finish(). The number of packages recorded; nullopt on failure.
  std::optional<int64_t> recorded();

  // Tells the child to keep its state, or to put the old one back, and waits for it. The number
  // of packages recorded once kept; nullopt otherwise.
  std::optional<int64_t> finish(bool keep);

 private:
  bool read_all(void* buf, size_t size);

  pid_t pid_ = 0;
  util::Fd child_;
  std::optional<StateParent> state_parent_;
  bool asked_ = false;
  std::optional<int64_t> packages_;
};

}  // namespace ctl
