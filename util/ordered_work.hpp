// Work on several threads with the results handed back strictly in input order: what is made of
// them is the same, byte for byte, as what a single thread makes, and comes out in the order of
// the input.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace util {

// Jobs in flight per thread, unless the caller says otherwise: enough that one long job does not
// leave the other threads idle for long, few enough that a window of small jobs stays a few
// hundred KiB.
inline constexpr size_t kJobsPerThread = 1024;

// Runs `work` on every pushed job, on the calling thread and `threads - 1` helpers, and passes
// each finished job to `take` on the calling thread, in the order the jobs were pushed. At most a
// bounded window of jobs is held, so memory does not grow with the input. `work` must be safe to
// run on several jobs at once; `take` is never run concurrently.
template <typename Job>
class OrderedWork {
 public:
  using Work = std::function<void(Job&)>;
  using Take = std::function<void(Job&)>;

  OrderedWork(unsigned threads, Work work, Take take, size_t jobs_per_thread = kJobsPerThread)
      : work_(std::move(work)),
        take_(std::move(take)),
        window_limit_(jobs_per_thread * (threads > 0 ? threads : 1)) {
    for (unsigned i = 1; i < threads; ++i) {
      // A helper that cannot be started leaves its share to the calling thread and the others.
      try {
        helpers_.emplace_back(&OrderedWork::helper, this);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;
  // Finishes the remaining jobs and joins the helpers.
  ~OrderedWork() {
    finish();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // Queues `job`; while the window is full, works on queued jobs or takes finished ones.
  void push(Job job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (window_.size() >= window_limit_) step(lock);
    window_.push_back(Slot{std::move(job), false});
    lock.unlock();
    work_ready_.notify_one();
  }

  // Works and takes until every pushed job has been taken.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!window_.empty()) step(lock);
  }

 private:
  struct Slot {
    Job job;
    bool done;
  };

  // Makes progress on the window: takes, works, or waits for a helper.
  void step(std::unique_lock<std::mutex>& lock) {
    if (window_.front().done) {
      take_ready(lock);
    } else if (!run_one(lock)) {
      job_done_.wait(lock, [this] { return window_.front().done; });
    }
  }

  // Runs the oldest unclaimed job with the lock released; false when every job is claimed.
  bool run_one(std::unique_lock<std::mutex>& lock) {
    if (claimed_ >= window_.size()) return false;
    Slot& slot = window_[claimed_++];
    lock.unlock();
    work_(slot.job);
    lock.lock();
    slot.done = true;
    return true;
  }

  // Takes the finished jobs at the front of the window, with the lock released for `take`.
  void take_ready(std::unique_lock<std::mutex>& lock) {
    while (!window_.empty() && window_.front().done) {
      Job job = std::move(window_.front().job);
      window_.pop_front();
      --claimed_;
      lock.unlock();
      take_(job);
      lock.lock();
    }
  }

  void helper() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return closing_ || claimed_ < window_.size(); });
      if (claimed_ >= window_.size()) return;
      run_one(lock);
      job_done_.notify_one();
    }
  }

  Work work_;
  Take take_;
  size_t window_limit_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  // Jobs in input order; the first `claimed_` have been handed to a thread. Only the calling
  // thread removes jobs, and only finished ones from the front, so a helper's reference to the
  // job it works on stays valid (a deque keeps references on push_back and pop_front).
  std::deque<Slot> window_;
  size_t claimed_ = 0;
  bool closing_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace util
