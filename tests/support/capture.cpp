/*
 * Redirects a descriptor into a memory file and keeps a duplicate of the original, which restore()
 * puts back once for both take() and the destructor.
 */
#include "tests/support/capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

Capture::Capture(int fd) : fd_(fd) {
  // Text that stdio still holds belongs to before the capture.
  std::fflush(nullptr);
  file_ = ::memfd_create("captured-output", MFD_CLOEXEC);
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, fd_) < 0) std::abort();
}

Capture::~Capture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void Capture::restore() {
  if (saved_ < 0) return;
  // Text still buffered in stdio must reach the memory file before the descriptor is switched
  // back.
  std::fflush(nullptr);
  if (::dup2(saved_, fd_) < 0) std::abort();
  ::close(saved_);
  saved_ = -1;
}

std::string Capture::take() {
  restore();
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    // The writes moved the shared file offset to the end, so reading passes its own from 0.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace testsupport
