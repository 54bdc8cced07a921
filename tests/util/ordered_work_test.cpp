// Work on several threads, taken in the order it was pushed, with a bounded window in flight.
#include "util/ordered_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Job {
  int index = 0;
  int result = -1;
};

// Later jobs finish first: each sleeps less than the one before it, so a take in order of
// finishing would come out reversed.
TEST(OrderedWork, TakesEveryJobOnceInPushOrderOnTheCallingThread) {
  constexpr int kJobs = 300;
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> taken;
    bool taken_elsewhere = false;
    {
      util::OrderedWork<Job> work(
          threads,
          [](Job& job) {
            std::this_thread::sleep_for(std::chrono::microseconds((kJobs - job.index) * 10));
            job.result = job.index * 3;
          },
          [&](Job& job) {
            taken_elsewhere |= std::this_thread::get_id() != caller;
            EXPECT_EQ(job.result, job.index * 3);
            taken.push_back(job.index);
          },
          /*jobs_per_thread=*/4);
      for (int i = 0; i < kJobs; ++i) work.push(Job{i});
      work.finish();
      EXPECT_EQ(taken.size(), static_cast<size_t>(kJobs));
    }
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(taken, expected);
    EXPECT_FALSE(taken_elsewhere);
  }
}

// Jobs still in flight when the work goes away are finished and taken first.
TEST(OrderedWork, GoingAwayFinishesWhatWasPushed) {
  std::vector<int> taken;
  {
    util::OrderedWork<Job> work(
        3, [](Job& job) { job.result = job.index; },
        [&taken](Job& job) { taken.push_back(job.result); });
    for (int i = 0; i < 50; ++i) work.push(Job{i});
  }
  ASSERT_EQ(taken.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(taken[i], i);
}

// No more than `jobs_per_thread` jobs a thread are pushed and not yet taken, however slow the
// work: memory does not grow with the input.
TEST(OrderedWork, HoldsNoMoreThanItsWindow) {
  constexpr unsigned kThreads = 3;
  constexpr size_t kPerThread = 2;
  size_t pushed = 0, taken = 0, most = 0;
  util::OrderedWork<Job> work(
      kThreads, [](Job&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
      [&taken](Job&) { ++taken; }, kPerThread);
  for (int i = 0; i < 200; ++i) {
    work.push(Job{i});
    ++pushed;
    most = std::max(most, pushed - taken);
  }
  work.finish();
  EXPECT_EQ(taken, pushed);
  EXPECT_EQ(most, kThreads * kPerThread);
}

// The helpers really work beside the calling thread: the first job waits for a second one to
// be worked on at the same time.
TEST(OrderedWork, WorksOnSeveralJobsAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool overlapped = false;
  {
    util::OrderedWork<Job> work(
        2,
        [&](Job& job) {
          std::unique_lock<std::mutex> lock(mutex);
          ++started;
          changed.notify_all();
          if (job.index == 0) {
            overlapped =
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
          }
        },
        [](Job&) {});
    for (int i = 0; i < 2; ++i) work.push(Job{i});
  }
  EXPECT_TRUE(overlapped);
}

}  // namespace
