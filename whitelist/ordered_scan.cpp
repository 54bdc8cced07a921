#include "whitelist/ordered_scan.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace whitelist {
namespace {

// Jobs in flight per thread: enough that one large file does not leave the other threads idle
// for long, small enough that the window stays a few hundred KiB.
constexpr size_t kJobsPerThread = 1024;

}  // namespace

OrderedScan::OrderedScan(unsigned threads, Work work, Take take)
    : work_(std::move(work)),
      take_(std::move(take)),
      window_limit_(kJobsPerThread * (threads > 0 ? threads : 1)) {
  for (unsigned i = 1; i < threads; ++i) {
    // A helper that cannot be started leaves its share to the calling thread and the others.
    try {
      helpers_.emplace_back(&OrderedScan::helper, this);
    } catch (const std::system_error&) {
      break;
    }
  }
}

OrderedScan::~OrderedScan() {
  finish();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void OrderedScan::push(std::string line) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (window_.size() >= window_limit_) step(lock);
  window_.emplace_back().line = std::move(line);
  lock.unlock();
  work_ready_.notify_one();
}

void OrderedScan::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!window_.empty()) step(lock);
}

void OrderedScan::step(std::unique_lock<std::mutex>& lock) {
  if (window_.front().done) {
    take_ready(lock);
  } else if (!run_one(lock)) {
    job_done_.wait(lock, [this] { return window_.front().done; });
  }
}

bool OrderedScan::run_one(std::unique_lock<std::mutex>& lock) {
  if (claimed_ >= window_.size()) return false;
  ScanJob& job = window_[claimed_++];
  lock.unlock();
  work_(job);
  lock.lock();
  job.done = true;
  return true;
}

void OrderedScan::take_ready(std::unique_lock<std::mutex>& lock) {
  while (!window_.empty() && window_.front().done) {
    ScanJob job = std::move(window_.front());
    window_.pop_front();
    --claimed_;
    lock.unlock();
    take_(job);
    lock.lock();
  }
}

void OrderedScan::helper() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return closing_ || claimed_ < window_.size(); });
    if (claimed_ < window_.size()) {
      run_one(lock);
      job_done_.notify_one();
    } else {
      return;
    }
  }
}

unsigned scan_threads() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace whitelist
