// A progress line for long work: files done, of how many when that is known, the rate and the
// time left. It is drawn only when its stream is a terminal, so logs, scripts and pipes see
// nothing of it; it is redrawn at most four times a second and cleared when the work ends.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace util {

class Progress {
 public:
  // Reports `what` (such as "verifying") on the descriptor `fd`, which stays the caller's.
  explicit Progress(std::string what, int fd = STDERR_FILENO);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Clears the line.
  ~Progress();

  // False when `fd` is not a terminal: nothing is ever written.
  bool shown() const { return shown_; }
  void set_total(uint64_t total) { total_ = total; }
  // Counts `n` more files done; redraws when the last drawing is old enough. Called from one
  // thread.
  void add(uint64_t n = 1);
  // Clears the line now; later calls draw nothing.
  void clear();

 private:
  void draw(std::chrono::steady_clock::time_point now);

  std::string what_;
  int fd_;
  bool shown_;
  bool drawn_ = false;
  uint64_t done_ = 0;
  std::optional<uint64_t> total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace util
