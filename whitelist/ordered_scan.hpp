// Typing and digesting the files of a scan input on several threads, with the results handed
// back strictly in input order: a scan list written from them is the same, byte for byte, as
// one written by a single thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace whitelist {

// One input line and what was found out about the file it names.
struct ScanJob {
  std::string line;
  int type = -1;
  std::optional<std::string> digest;
  bool done = false;
};

// Runs `work` on every pushed job, on the calling thread and `threads - 1` helpers, and passes
// each finished job to `take` on the calling thread, in the order the jobs were pushed. At most a
// bounded window of jobs is held, so memory does not grow with the input. `work` must be safe to
// run on several jobs at once; `take` is never run concurrently.
class OrderedScan {
 public:
  using Work = std::function<void(ScanJob&)>;
  using Take = std::function<void(ScanJob&)>;

  OrderedScan(unsigned threads, Work work, Take take);
  OrderedScan(const OrderedScan&) = delete;
  OrderedScan& operator=(const OrderedScan&) = delete;
  // Finishes the remaining jobs and joins the helpers.
  ~OrderedScan();

  // Queues `line`; while the window is full, works on queued jobs or takes finished ones.
  void push(std::string line);
  // Works and takes until every pushed job has been taken.
  void finish();

 private:
  void helper();
  // Runs the oldest unclaimed job with the lock released; false when every job is claimed.
  bool run_one(std::unique_lock<std::mutex>& lock);
  // Takes the finished jobs at the front of the window, with the lock released for `take`.
  void take_ready(std::unique_lock<std::mutex>& lock);
  // Makes progress on the window: takes, works, or waits for a helper.
  void step(std::unique_lock<std::mutex>& lock);

  Work work_;
  Take take_;
  size_t window_limit_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  // Jobs in input order; the first `claimed_` have been handed to a thread. Only the calling
  // thread removes jobs, and only finished ones from the front, so a helper's reference to the
  // job it works on stays valid (a deque keeps references on push_back and pop_front).
  std::deque<ScanJob> window_;
  size_t claimed_ = 0;
  bool closing_ = false;
  std::vector<std::thread> helpers_;
};

// The number of threads a scan digests on: one per online processor.
unsigned scan_threads();

}  // namespace whitelist
