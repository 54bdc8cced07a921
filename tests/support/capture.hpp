// What the code under test writes to standard error (or standard output) while a test watches.
#pragma once

#include <unistd.h>

#include <string>

namespace testsupport {

// Collects everything written to `fd` (standard error unless named) from construction until
// take(), which gives the descriptor back; the destructor gives it back too, so a failed
// assertion that leaves the scope early does not swallow the output of the tests after it. The
// text goes to an anonymous file, not a pipe: a writer never blocks however much it writes, and a
// child process that keeps the descriptor cannot make take() wait.
class Capture {
 public:
  explicit Capture(int fd = STDERR_FILENO);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  // Gives the descriptor back; what was written to it since construction.
  std::string take();

 private:
  void restore();

  int fd_;
  int saved_ = -1;  // the descriptor's own file while it is captured
  int file_ = -1;   // where the captured text goes
};

}  // namespace testsupport
