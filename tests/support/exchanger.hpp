// A racing user: a process that exchanges two names as fast as it can until it goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

namespace testsupport {

// A process of its own, not a thread: tests fork the code under test, and a child forked beside
// a running thread may find a lock that thread held (the sanitizers' among them) taken for ever.
class Exchanger {
 public:
  Exchanger(const std::string& a, const std::string& b)
      : swaps_(static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    new (swaps_) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
          ++*swaps_;
        }
      }
    }
  }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;
  ~Exchanger() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::munmap(swaps_, sizeof(std::atomic<long>));
  }
  long swaps() const { return swaps_->load(); }

 private:
  std::atomic<long>* swaps_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
