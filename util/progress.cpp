/*
 * Counts finished files and keeps one terminal line up to date with them. add() updates the count
 * and, once the redraw interval has passed, has draw() rewrite the line in place. clear() erases
 * the line and turns drawing off, while counting goes on.
 */
#include "util/progress.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace util {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

void write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;  // a progress line is not worth a retry loop or an error
    text += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

// `last_` copies `start_`, so `start_` must stay declared before it. Work that ends within the
// first interval draws nothing.
Progress::Progress(std::string what, int fd)
    : what_(std::move(what)),
      fd_(fd),
      shown_(::isatty(fd) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { clear(); }

void Progress::add(uint64_t n) {
  done_ += n;
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ >= kRedrawInterval) draw(now);
}

void Progress::draw(std::chrono::steady_clock::time_point now) {
  last_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string line("\r");
  line.append(what_).append(": ").append(std::to_string(done_));
  if (total_) line.append("/").append(std::to_string(*total_));
  line.append(" files");
  char part[64];
  std::snprintf(part, sizeof part, ", %.0f/s", rate);
  line.append(part);
  // Without the last test the unsigned subtraction would wrap once more files are done than the
  // total. With 300 files left at 4/s, `left` is 75 and prints as 1:15.
  if (total_ && rate > 0 && *total_ >= done_) {
    auto left = static_cast<uint64_t>(static_cast<double>(*total_ - done_) / rate);
    std::snprintf(part, sizeof part, ", %" PRIu64 ":%02" PRIu64 " left", left / 60, left % 60);
    line.append(part);
  }
  // Erase what a longer earlier line left to the right.
  line.append("\033[K");
  write_all(fd_, line.data(), line.size());
  drawn_ = true;
}

void Progress::clear() {
  if (drawn_) write_all(fd_, "\r\033[K", 4);
  drawn_ = false;
  shown_ = false;
}

}  // namespace util
