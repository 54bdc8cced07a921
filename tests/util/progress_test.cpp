// The progress line: drawn on a terminal (a pseudo-terminal here), redrawn at most a few times a
// second and cleared at the end; nothing at all on anything that is not a terminal.
#include "util/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "util/fd.hpp"

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A pseudo-terminal in raw mode, so that the bytes reach the master end as they were written;
// reading the master end never blocks.
struct RawPty {
  util::Fd master, slave;
  bool open() {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
    master.reset(m);
    slave.reset(s);
    termios raw{};
    ::tcgetattr(s, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(s, TCSANOW, &raw);
    ::fcntl(m, F_SETFL, O_NONBLOCK);
    return true;
  }
};

TEST(Progress, DrawsOnATerminalAndClearsAtTheEnd) {
  RawPty pty;
  if (!pty.open()) GTEST_SKIP() << "no pseudo-terminal";
  const int slave = pty.slave.get(), master = pty.master.get();
  {
    util::Progress progress("checking", slave);
    ASSERT_TRUE(progress.shown());
    progress.set_total(1000);
    // Thousands of files within a few milliseconds: at most one drawing for them.
    for (int i = 0; i < 5000; ++i) progress.add();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress.add(5);
  }
  std::string out = drain(master);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 2) << out;
  EXPECT_NE(out.find("\rchecking: 5005/1000 files, "), std::string::npos) << out;
  EXPECT_NE(out.find("/s\033[K"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\033[K")) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
}

TEST(Progress, ShowsTimeLeftWhenTheTotalIsKnown) {
  RawPty pty;
  if (!pty.open()) GTEST_SKIP() << "no pseudo-terminal";
  const int slave = pty.slave.get(), master = pty.master.get();
  {
    util::Progress progress("scanning", slave);
    progress.set_total(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress.add(10);
    progress.clear();
    progress.add(10);  // after clear() nothing more is drawn
  }
  std::string out = drain(master);
  EXPECT_NE(out.find("\rscanning: 10/100 files, "), std::string::npos) << out;
  EXPECT_NE(out.find(" left\033[K"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("left\033[K\r\033[K")) << out;
}

TEST(Progress, NothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  util::Fd r(fds[0]), w(fds[1]);
  {
    util::Progress progress("checking", fds[1]);
    EXPECT_FALSE(progress.shown());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 100; ++i) progress.add();
  }
  EXPECT_EQ(drain(fds[0]), "");
}

}  // namespace
