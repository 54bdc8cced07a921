// The lock of the whitelist service's work queue: one POSIX mutex with default attributes.
#pragma once

#include <pthread.h>

namespace wlinit {

class CHalvo_Mutex {
 public:
  CHalvo_Mutex();
  CHalvo_Mutex(const CHalvo_Mutex&) = delete;
  CHalvo_Mutex& operator=(const CHalvo_Mutex&) = delete;
  virtual ~CHalvo_Mutex();

  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// Holds a CHalvo_Mutex for the lifetime of the guard.
class MutexGuard {
 public:
  explicit MutexGuard(CHalvo_Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { mutex_.unlock(); }

 private:
  CHalvo_Mutex& mutex_;
};

}  // namespace wlinit
