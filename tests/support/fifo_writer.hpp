// A process that opens a FIFO for writing and so waits until something opens it for reading:
// while it still waits, nothing has opened the FIFO.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class FifoWriter {
 public:
  // Returns once the writer is about to open `fifo` (and a moment more, so it is blocked in the
  // open).
  explicit FifoWriter(std::string fifo);
  // Lets the writer through and reaps it.
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  bool started() const { return pid_ > 0; }
  // After a moment for it to get through if it can: true when the writer still waits.
  bool waiting() const;

 private:
  std::string fifo_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
