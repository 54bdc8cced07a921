// Captured output: everything written through any path to the descriptor arrives, the
// descriptor is the test's own again afterwards, also when an assertion failed inside, and a
// child that keeps the descriptor cannot hold the test up.
#include "tests/support/capture.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace testsupport {
namespace {

// The file that `fd` stands for.
std::pair<dev_t, ino_t> file_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

TEST(Capture, CollectsEveryWayOfWritingAndGivesTheDescriptorBack) {
  const auto own = file_of(STDERR_FILENO);
  Capture captured;
  EXPECT_NE(file_of(STDERR_FILENO), own);
  std::fprintf(stderr, "stdio %d\n", 1);
  std::cerr << "stream\n";
  ASSERT_EQ(::write(STDERR_FILENO, "raw\n", 4), 4);
  EXPECT_EQ(captured.take(), "stdio 1\nstream\nraw\n");
  EXPECT_EQ(file_of(STDERR_FILENO), own);
}

TEST(Capture, StandardOutputKeepsWhatStdioHeldBefore) {
  const auto own = file_of(STDOUT_FILENO);
  std::printf("(written before the capture)\n");  // still in stdio's buffer
  Capture captured(STDOUT_FILENO);
  std::printf("inside");  // no newline: only a flush brings it out
  EXPECT_EQ(captured.take(), "inside");
  EXPECT_EQ(file_of(STDOUT_FILENO), own);
}

// Far more than a pipe holds, so a writer into an undrained pipe would block for good.
TEST(Capture, ALargeOutputArrivesWhole) {
  const std::string big(4 << 20, 'e');
  Capture captured;
  ASSERT_EQ(::write(STDERR_FILENO, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_TRUE(captured.take() == big);
}

TEST(Capture, AFailedAssertionInsideStillGivesTheDescriptorBack) {
  const auto own = file_of(STDERR_FILENO);
  EXPECT_FATAL_FAILURE(
      {
        Capture captured;
        std::fprintf(stderr, "lost\n");
        ASSERT_EQ(1, 2) << "stopped inside the capture";
      },
      "stopped inside the capture");
  EXPECT_EQ(file_of(STDERR_FILENO), own);
}

TEST(Capture, AChildThatKeepsTheDescriptorDoesNotHoldTakeUp) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Capture captured;
  pid_t child = ::fork();
  if (child == 0) {
    std::fprintf(stderr, "from the child\n");
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto start = std::chrono::steady_clock::now();
  std::string text = captured.take();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "from the child\n");
}

}  // namespace
}  // namespace testsupport
