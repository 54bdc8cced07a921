// The opener's checks, on a real directory tree: what each kind of entry gives with and without
// each option, and a file swapped by a racing process between its typing and its opening.
#include "util/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/support/sandbox.hpp"
#include "util/root_only.hpp"

namespace {

using testsupport::TempDir;
using util::OpenFault;

// A tree whose directories are as RootOnlyDirs finds them: "d" root's alone, "d/user" another
// user's, each holding a root-owned "file".
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
    for (std::string d : {"d", "d/user"}) testsupport::write_file(dir / (d + "/file"), "content");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "d/user").c_str(), 65534, 65534), 0);
    testsupport::write_file(dir / "d/users_file", "u");
    ASSERT_EQ(::chown((dir / "d/users_file").c_str(), 65534, 65534), 0);
    testsupport::write_file(dir / "d/group_writable", "g", 0664);
    ASSERT_EQ(::chmod((dir / "d/group_writable").c_str(), 0664), 0);
    ASSERT_EQ(::symlink("file", (dir / "d/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "d/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "d/sub").c_str(), 0755), 0);
  }
  TempDir dir;
};

TEST_F(Opener, EachKindOfEntryWithAndWithoutEachOption) {
  util::RootOnlyDirs dirs(util::Fd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  const unsigned any = util::kOpenAny, regular = util::kRegularOnly, root = util::kRootOnly,
                 both = util::kRegularOnly | util::kRootOnly, directory = util::kDirectoryOnly;
  struct Case {
    const char* dir;
    const char* name;
    unsigned flags;
    OpenFault fault;
    mode_t type;    // of the entry as typed (and opened)
    bool readable;  // opened for reading
  };
  const Case cases[] = {
      {"/d", "file", any, OpenFault::none, S_IFREG, true},
      {"/d", "file", both, OpenFault::none, S_IFREG, true},
      // A link is its own entry, never its target; only a regular file passes kRegularOnly.
      {"/d", "link", any, OpenFault::none, S_IFLNK, false},
      {"/d", "link", regular, OpenFault::wrong_type, S_IFLNK, false},
      {"/d", "link", both, OpenFault::wrong_type, S_IFLNK, false},
      // A FIFO is never opened for reading, which would release its writer.
      {"/d", "fifo", any, OpenFault::none, S_IFIFO, false},
      {"/d", "fifo", regular, OpenFault::wrong_type, S_IFIFO, false},
      {"/d", "sub", any, OpenFault::none, S_IFDIR, true},
      {"/d", "sub", regular, OpenFault::wrong_type, S_IFDIR, false},
      // A directory for the lookups in it: an O_PATH handle, and nothing else passes.
      {"/d", "sub", directory, OpenFault::none, S_IFDIR, false},
      {"/d", "link", directory, OpenFault::wrong_type, S_IFLNK, false},
      {"/d", "file", directory, OpenFault::wrong_type, S_IFREG, false},
      {"/d", "fifo", directory, OpenFault::wrong_type, S_IFIFO, false},
      {"/d", "missing", both, OpenFault::missing, 0, false},
      // A file another user owns, or its group may write, can be changed by another user.
      {"/d", "users_file", any, OpenFault::none, S_IFREG, true},
      {"/d", "users_file", regular, OpenFault::none, S_IFREG, true},
      {"/d", "users_file", root, OpenFault::replaceable, S_IFREG, false},
      {"/d", "group_writable", both, OpenFault::replaceable, S_IFREG, false},
      // A root-owned file in a directory another user can change: refused only with kRootOnly.
      {"/d/user", "file", any, OpenFault::none, S_IFREG, true},
      {"/d/user", "file", regular, OpenFault::none, S_IFREG, true},
      {"/d/user", "file", root, OpenFault::dir_replaceable, S_IFREG, false},
      {"/d/user", "file", both, OpenFault::dir_replaceable, S_IFREG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.name + " flags " + std::to_string(c.flags));
    const util::RootOnlyDirs::Dir& d = dirs.open(c.dir);
    ASSERT_TRUE(d.fd);
    EXPECT_EQ(d.only_root(), std::string(c.dir) == "/d");
    util::Opened o = util::open_file({d.fd.get(), d.only_root()}, c.name, c.flags);
    EXPECT_EQ(o.fault, c.fault);
    ASSERT_EQ(o.file.has_value(), c.fault == OpenFault::none);
    if (c.fault == OpenFault::missing) {
      EXPECT_EQ(o.error, ENOENT);
    } else {
      EXPECT_EQ(o.seen.st_mode & S_IFMT, c.type);
    }
    if (!o.file) continue;
    // What is open is the very entry, of the type it was typed as.
    struct stat entry, opened;
    ASSERT_EQ(::fstatat(d.fd.get(), c.name, &entry, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstat(o.file->fd.get(), &opened), 0);
    EXPECT_EQ(opened.st_ino, entry.st_ino);
    EXPECT_EQ(opened.st_mode & S_IFMT, c.type);
    EXPECT_EQ(o.file->readable, c.readable);
    EXPECT_EQ(o.file->dir, d.fd.get());
    EXPECT_EQ(o.file->name, c.name);
    if (c.readable && c.type == S_IFREG) {
      char buf[16];
      EXPECT_GT(::pread(o.file->fd.get(), buf, sizeof buf, 0), 0);
    }
  }
}

// A racing process swaps a root-owned file with another user's file of the same type: the
// opener never hands over the user's file with kRootOnly, and sees the swap it lost to.
TEST_F(Opener, AFileSwappedBetweenTypeAndOpenIsRefusedAsChanged) {
  const std::string mine = dir / "d/file", theirs = dir / "d/users_file";
  struct stat want;
  ASSERT_EQ(::stat(mine.c_str(), &want), 0);
  util::Fd d(::open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  pid_t swapper = ::fork();
  if (swapper == 0) {
    for (;;) ::syscall(SYS_renameat2, AT_FDCWD, mine.c_str(), AT_FDCWD, theirs.c_str(), 2);
  }
  int wrong = 0, changed = 0, opened = 0, other = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; changed == 0 || i < 20000; ++i) {
    if (std::chrono::steady_clock::now() > until) break;
    util::Opened o = util::open_file({d.get(), true}, "file", util::kRegularOnly | util::kRootOnly);
    if (o.fault == OpenFault::changed) ++changed;
    if (o.fault != OpenFault::none && o.fault != OpenFault::changed &&
        o.fault != OpenFault::replaceable) {
      ++other;
    }
    if (!o.file) continue;
    ++opened;
    struct stat st;
    if (::fstat(o.file->fd.get(), &st) != 0 || st.st_ino != want.st_ino || st.st_uid != 0 ||
        !util::only_root(o.file->st)) {
      ++wrong;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(wrong, 0) << "another user's file was handed over";
  EXPECT_EQ(other, 0);
  EXPECT_GT(opened, 0);
  EXPECT_GT(changed, 0) << "no swap fell between the typing and the opening";
}

}  // namespace
