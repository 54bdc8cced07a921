#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.hpp"
#include "util/fd.hpp"
#include "util/shell.hpp"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

int entries_in(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.');
  closedir(d);
  return n;
}

TEST(AtomicFile, ReplacesContentAndKeepsTheOldMode) {
  TempDir dir;
  std::string target = dir / "policy.xml";
  write_file(target, "old", 0600);
  ASSERT_TRUE(util::write_file_atomic(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1) << "temporary file left behind";
}

TEST(AtomicFile, NewFileGetsUmaskMode) {
  TempDir dir;
  mode_t old = umask(022);
  bool ok = util::write_file_atomic(dir / "list", "x\n");
  umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(stat((dir / "list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(AtomicFile, AbandonedWriteLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string target = dir / "list";
  write_file(target, "whole old list\n");
  {
    util::AtomicFile file(target);
    ASSERT_TRUE(file.ok());
    file.write("half of a new");
  }
  EXPECT_EQ(read_file(target), "whole old list\n");
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(AtomicFile, FullFileSystemKeepsOldFileAndReportsFailure) {
  testsupport::Sandbox box;  // only for the private mount namespace check
  if (!box.unavailable().empty()) GTEST_SKIP() << box.unavailable();
  TempDir dir;
  ASSERT_EQ(mount("tiny", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0);
  std::string target = dir / "list";
  write_file(target, "old\n");
  std::string big(1 << 20, 'x');
  errno = 0;
  EXPECT_FALSE(util::write_file_atomic(target, big));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(read_file(target), "old\n");
  EXPECT_EQ(entries_in(dir.path()), 1);
  umount2(dir.path().c_str(), MNT_DETACH);
}

TEST(AtomicFile, MissingDirectoryFails) {
  TempDir dir;
  util::AtomicFile file(dir / "no/such/list");
  EXPECT_FALSE(file.ok());
  EXPECT_FALSE(file.commit());
}

TEST(Fd, MoveAssignmentClosesTheHandleItOwned) {
  util::Fd a(open("/dev/null", O_RDONLY));
  util::Fd b(open("/dev/null", O_RDONLY));
  int old_b = b.get();
  b = std::move(a);
  EXPECT_EQ(fcntl(old_b, F_GETFD), -1) << "overwritten descriptor leaked";
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  b = std::move(b);
  EXPECT_TRUE(b) << "self-move closed the descriptor";
}

TEST(ShellQuote, AnyTextReachesTheCommandAsOneWord) {
  for (std::string text : {"plain", "with blank", "it's", "$(touch /tmp/halvo-pwned)", "a;b|c&d",
                           "line\nbreak", "'", "", "\\\"`*?"}) {
    util::Pipe pipe = util::open_pipe("printf '%s|' " + util::shell_quote(text), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    EXPECT_EQ(out, text + "|") << text;
  }
  EXPECT_NE(access("/tmp/halvo-pwned", F_OK), 0);
}

}  // namespace

namespace {

// The file that writer `t` writes in its round `i`. Built by appending: GCC 12 at -O3 takes
// "f" + std::to_string(t) for a copy between overlapping buffers (a false -Wrestrict).
std::string writer_file(int t, int i) {
  std::string name = "f";
  name += std::to_string(t);
  name += '_';
  name += std::to_string(i);
  return name;
}

TEST(AtomicFile, ConcurrentWritersKeepTheUmask) {
  TempDir dir;
  mode_t old = umask(027);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&dir, t] {
      for (int i = 0; i < 50; ++i) util::write_file_atomic(dir / writer_file(t, i), "x");
    });
  }
  for (auto& w : writers) w.join();
  mode_t now = umask(old);
  EXPECT_EQ(now, 027u) << "the process umask was changed";
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      struct stat st;
      ASSERT_EQ(stat((dir / writer_file(t, i)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
}

}  // namespace
