/*
 * Forks a child that blocks while opening a FIFO for writing; waiting() polls it without blocking,
 * and the destructor opens the read end so it can finish.
 */
#include "tests/support/fifo_writer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "util/fd.hpp"

namespace testsupport {

FifoWriter::FifoWriter(std::string fifo) : fifo_(std::move(fifo)) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    int fd = ::open(fifo_.c_str(), O_WRONLY);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  ::close(ready[1]);
  // The child closed its end: it is about to open the FIFO.
  char byte;
  std::ignore = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::usleep(100 * 1000);
}

FifoWriter::~FifoWriter() {
  if (pid_ <= 0) return;
  // O_NONBLOCK lets this open return even when no writer is there.
  util::Fd reader(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool FifoWriter::waiting() const {
  ::usleep(100 * 1000);
  int status = 0;
  // A result of 0 means the child still runs; one that has exited is reaped here and gives its
  // pid.
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

}  // namespace testsupport
