/*
 * Checks how files are replaced as a whole: what the new file holds, which owner, mode and
 * attributes it gets, and what a failed or abandoned write leaves behind. entries_in runs through
 * the tests as the detector of leftover temporary files. The first tests need little more than a
 * temporary directory, while those on AtomicFileOnTmpfs mount a file system and skip when they
 * cannot. Two of them repeat the work in a child process that is refused O_TMPFILE, and the child
 * tells which step failed by its exit status. Descriptor ownership and shell quoting are tested
 * here too.
 */
#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/full_disk.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/syscall_filter.hpp"
#include "util/fd.hpp"
#include "util/shell.hpp"

namespace {

using testsupport::as_nobody;
using testsupport::file_meta;
using testsupport::FileMeta;
using testsupport::kNobody;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Counts hidden names as well, so a leftover ".atomic.0123456789abcdef" shows: its second
// character is neither the end of the name nor a dot. "." and ".." are left out, and so is any
// other name that begins with two dots. The directory must exist and be readable.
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
  // Mode 0600 differs from the 0644 that a new file gets under the common umask 022, so a mode
  // that was not carried over would show.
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
  // The umask belongs to the whole process, so it is put back before the ASSERT, which would leave
  // the test early.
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
    // commit() is not called, so the end of the scope destroys the writer with only part of the
    // content written.
    util::AtomicFile file(target);
    ASSERT_TRUE(file.ok());
    file.write("half of a new");
  }
  EXPECT_EQ(read_file(target), "whole old list\n");
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(AtomicFile, FullFileSystemKeepsOldFileAndReportsFailure) {
  testsupport::Sandbox box;  // only for the private mount namespace check
  REQUIRE_SYSTEM(box);
  TempDir dir;
  testsupport::SmallTmpfs tiny(dir.path(), "64k");
  ASSERT_TRUE(tiny.mounted());
  std::string target = dir / "list";
  write_file(target, "old\n");
  // 1 MiB is sixteen times what the 64k file system holds, so the write must run out of space.
  // errno is cleared first, so that an ENOSPC seen afterwards comes from this write.
  std::string big(1 << 20, 'x');
  errno = 0;
  EXPECT_FALSE(util::write_file_atomic(target, big));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(read_file(target), "old\n");
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(AtomicFile, MissingDirectoryFails) {
  TempDir dir;
  util::AtomicFile file(dir / "no/such/list");
  EXPECT_FALSE(file.ok());
  // A writer that never opened must also refuse to commit, since a caller may look only at that
  // result.
  EXPECT_FALSE(file.commit());
}

TEST(Fd, MoveAssignmentClosesTheHandleItOwned) {
  util::Fd a(open("/dev/null", O_RDONLY));
  util::Fd b(open("/dev/null", O_RDONLY));
  // The number is noted because b forgets it in the assignment. Nothing is opened before the fcntl
  // below, so the number cannot have been given out again and -1 means closed.
  int old_b = b.get();
  b = std::move(a);
  EXPECT_EQ(fcntl(old_b, F_GETFD), -1) << "overwritten descriptor leaked";
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  // A self-move through another name, as when two references meet the same owner: the
  // compiler rightly warns about the plain `b = std::move(b)`.
  util::Fd& same = b;
  b = std::move(same);
  EXPECT_TRUE(b) << "self-move closed the descriptor";
}

TEST(ShellQuote, AnyTextReachesTheCommandAsOneWord) {
  for (std::string text : {"plain", "with blank", "it's", "$(touch /tmp/halvo-pwned)", "a;b|c&d",
                           "line\nbreak", "'", "", "\\\"`*?"}) {
    // printf repeats its format for each argument, so a text that falls apart shows as extra bars:
    // "with blank" without quotes would print "with|blank|" instead of "with blank|".
    util::Pipe pipe = util::open_pipe("printf '%s|' " + util::shell_quote(text), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    EXPECT_EQ(out, text + "|") << text;
  }
  // The file would exist if the shell had carried out the command substitution in one of the
  // texts.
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

// The umask is shared by all threads, and umask() can read it only by setting it. A writer that
// did so for a moment could give another thread's file the wrong mode or leave the umask changed.
// Four threads with 50 files each make such an overlap likely, and 0666 under 027 must give 0640
// for all 200.
TEST(AtomicFile, ConcurrentWritersKeepTheUmask) {
  TempDir dir;
  mode_t old = umask(027);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; dir may be a reference because
    // the threads are joined before it goes away.
    writers.emplace_back([&dir, t] {
      for (int i = 0; i < 50; ++i) util::write_file_atomic(dir / writer_file(t, i), "x");
    });
  }
  for (auto& w : writers) w.join();
  // One call both restores the old umask and returns the one in force after the writers.
  mode_t now = umask(old);
  EXPECT_EQ(now, 027u) << "the process umask was changed";
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      struct stat st;
      // The threads drop the results of their writes, so a write that failed shows up here as a
      // missing file.
      ASSERT_EQ(stat((dir / writer_file(t, i)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
}

}  // namespace

namespace {

// A fresh tmpfs (user attributes and ACLs on every kernel that runs the module) with a shared
// directory like /tmp, a directory only root writes like /etc, and a file outside both.
class AtomicFileOnTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("atomic", dir_.path().c_str(), "tmpfs", 0, "mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    ASSERT_EQ(::mkdir(shared_.c_str(), 01777), 0);
    // mkdir's mode is cut by the umask, which would take away the write permission of others;
    // chmod sets it in full.
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(own_.c_str(), 0755), 0);
    write_file(victim_, "root's own file\n", 0600);
    old_umask_ = ::umask(022);
  }
  // GoogleTest calls this after a skipped or failed SetUp too. MNT_DETACH lets the unmount succeed
  // while something on the file system is still open, and it comes before dir_ is destroyed.
  void TearDown() override {
    ::umask(old_umask_);
    ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir_;
  std::string shared_ = dir_ / "shared";
  std::string own_ = dir_ / "own";
  std::string victim_ = dir_ / "victim";
  // Has a value from the start because TearDown sets it even when SetUp ended before asking for
  // the umask.
  mode_t old_umask_ = 022;
};

// A new file of root's, as fopen would make it with the umask 022.
const FileMeta kFreshFile{0, 0, S_IFREG | 0644, {}};

// In the shared directory any user can take the name before root writes it. The write must then
// replace the entry with a fresh file: no planted owner, mode or attribute survives, a FIFO does
// not block the writer, and a link does not lead it to victim_.
TEST_F(AtomicFileOnTmpfs, WhatAnotherUserPlantedPassesNothingOn) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;  // run as kNobody
  };
  const Case cases[] = {
      {"set-uid file, world-writable, with an attribute",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         // The mode is set by fchmod because the umask would have cut it in open(): 04777 under
         // 022 would lose the write bits of group and others.
         bool ok =
             fd >= 0 && ::fchmod(fd, 04777) == 0 && ::fsetxattr(fd, "user.planted", "x", 1, 0) == 0;
         return ok ? 0 : 1;
       }},
      {"FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0 ? 0 : 1; }},
      {"link to a file of root's",
       [this](const std::string& path) { return ::symlink(victim_.c_str(), path.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = shared_ + "/list_in";
    ASSERT_EQ(as_nobody([&] { return c.plant(target); }), 0);
    ASSERT_TRUE(util::write_file_atomic(target, "new\n"));
    EXPECT_EQ(file_meta(target), kFreshFile);
    EXPECT_EQ(read_file(target), "new\n");
    // Unchanged content shows that the planted link was replaced and not written through.
    EXPECT_EQ(read_file(victim_), "root's own file\n");
    EXPECT_EQ(entries_in(shared_), 1);
    ::unlink(target.c_str());
  }
}

// The new file takes over the old one's metadata in two situations: the file stands where only
// root writes, whoever owns it, or it is root's own file in a shared directory. Comparing the
// whole FileMeta before and after covers the ACL and the other attributes along with owner and
// mode.
TEST_F(AtomicFileOnTmpfs, TrustedOldFileKeepsOwnerModeAndAttributes) {
  // A directory's default ACL reaches the temporary file; the new file has the old one's only.
  if (testsupport::sh("setfacl -d -m u:1000:rwx " + own_ + " " + shared_) != 0)
    GTEST_SKIP() << "setfacl is missing (package acl)";
  struct Case {
    const char* what;
    std::string path;
    unsigned mode;
    bool acl;
  };
  const Case cases[] = {
      {"another user's file where only root writes", own_ + "/devctl.xml", 0640, true},
      {"root's set-uid file in a shared directory", shared_ + "/tool", 04750, false},
      {"another user's file without an ACL", own_ + "/plain", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.path, "old\n");
    std::string why = testsupport::dress_file(c.path, c.mode, "none:readonly:unknown");
    if (!why.empty()) GTEST_SKIP() << why;
    if (!c.acl) {
      // The directory's default ACL gives each new file an ACL of its own, so the cases without
      // one must take it off.
      ASSERT_EQ(::removexattr(c.path.c_str(), "system.posix_acl_access"), 0);
      if (c.path.starts_with(shared_)) {
        ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
      }
      // Comes last because chown can clear the set-uid bit, which 04750 needs.
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    }
    std::optional<FileMeta> before = file_meta(c.path);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->xattrs.count("system.posix_acl_access"), c.acl ? 1u : 0u);
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    // A replacement is a new file under the old name, so its inode must differ, while writing into
    // the old file would keep it.
    ino_t old_inode = st.st_ino;
    ASSERT_TRUE(util::write_file_atomic(c.path, "new\n"));
    EXPECT_EQ(file_meta(c.path), before);
    EXPECT_EQ(read_file(c.path), "new\n");
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, old_inode) << "written in place";
  }
  // Two of the cases write to own_ and one to shared_, so any higher count is a temporary file
  // left behind.
  EXPECT_EQ(entries_in(own_), 2);
  EXPECT_EQ(entries_in(shared_), 1);
}

// A link is written through only if root owns it and only root can write its directory. In the
// other cases the link itself gives way to a regular file and its target stays as it was.
TEST_F(AtomicFileOnTmpfs, LinkIsFollowedOnlyWhenRootMadeItWhereOnlyRootWrites) {
  ASSERT_EQ(::mkdir((dir_ / "group").c_str(), 0775), 0);
  // The umask 022 turns mkdir's 0775 into 0755. Without the group's write bit this would be one
  // more directory that only root writes, and the link in it would be followed.
  ASSERT_EQ(::chmod((dir_ / "group").c_str(), 0775), 0);
  struct Case {
    const char* what;
    std::string link;
    std::string to;
    bool nobodys_link;
    bool followed;
  };
  const Case cases[] = {
      {"root's relative link where only root writes", own_ + "/rel", "../victim", false, true},
      {"root's absolute link where only root writes", own_ + "/abs", victim_, false, true},
      {"root's link in a shared directory", shared_ + "/l", victim_, false, false},
      {"root's link in a group-writable directory", dir_ / "group/l", victim_, false, false},
      {"another user's link where only root writes", own_ + "/theirs", victim_, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(victim_, "old\n", 0600);
    ASSERT_EQ(::symlink(c.to.c_str(), c.link.c_str()), 0);
    if (c.nobodys_link) {
      // lchown changes the owner of the link itself; chown would go through it and change victim_.
      ASSERT_EQ(::lchown(c.link.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_TRUE(util::write_file_atomic(c.link, "new\n"));
    struct stat st;
    ASSERT_EQ(::lstat(c.link.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.followed);
    EXPECT_EQ(read_file(victim_), c.followed ? "new\n" : "old\n");
    // Holds either way: read through the link that was followed, or from the file that took the
    // link's place.
    EXPECT_EQ(read_file(c.link), "new\n");
    if (c.followed) {
      EXPECT_EQ(file_meta(victim_)->mode, S_IFREG | 0600u);
    }
    ::unlink(c.link.c_str());
  }
  // The four are shared, own, victim and group; each link was removed at the end of its round.
  EXPECT_EQ(entries_in(dir_.path()), 4) << "a temporary file was left";
}

// A leftover is removed only when everything fits: the name is ".atomic." and 16 lower-case
// hexadecimal digits, and the entry is a regular file of the writer's own, with a single link and
// no lock on it. Each entry in kept breaks one of these conditions and must survive, as must the
// FIFO.
TEST_F(AtomicFileOnTmpfs, NextWriterRemovesOnlyStaleTemporariesOfItsOwn) {
  std::string stale = own_ + "/.atomic.0123456789abcdef";
  std::string stale_fifo = own_ + "/.atomic.00000000000000ff";
  write_file(stale, "left by a killed writer");
  struct Kept {
    const char* what;
    std::string name;
  };
  // The order matters, since the lines below pick entries by index to give them what their text
  // says.
  const Kept kept[] = {
      {"another user's", ".atomic.1111111111111111"},
      {"locked by a living writer", ".atomic.2222222222222222"},
      {"with a second link", ".atomic.3333333333333333"},
      {"a name one digit short", ".atomic.444444444444444"},
      {"upper-case digits", ".atomic.5555555555555ABC"},
      {"a directory", ".atomic.6666666666666666"},
  };
  for (const Kept& k : kept) write_file(own_ + "/" + k.name, k.what);
  ASSERT_EQ(::chown((own_ + "/" + kept[0].name).c_str(), kNobody, kNobody), 0);
  // The lock belongs to this open file and lasts until living is closed, so it must stay open
  // during the write below. flock also conflicts between two separate opens in one process, so the
  // writer meets the lock although it runs in the same process.
  util::Fd living(::open((own_ + "/" + kept[1].name).c_str(), O_RDONLY));
  ASSERT_EQ(::flock(living.get(), LOCK_EX), 0);
  // The second name is outside own_ but on the same tmpfs, as a hard link cannot cross file
  // systems.
  ASSERT_EQ(::link((own_ + "/" + kept[2].name).c_str(), (dir_ / "second").c_str()), 0);
  ::unlink((own_ + "/" + kept[5].name).c_str());
  ASSERT_EQ(::mkdir((own_ + "/" + kept[5].name).c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(stale_fifo.c_str(), 0600), 0);

  ASSERT_TRUE(util::write_file_atomic(own_ + "/list", "new\n"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(stale_fifo)))
      << "a FIFO is no temporary file";
  for (const Kept& k : kept) EXPECT_TRUE(std::filesystem::exists(own_ + "/" + k.name)) << k.what;
}

TEST_F(AtomicFileOnTmpfs, LongestNameGetsItsFile) {
  // 255 bytes is the longest name allowed, so a temporary name made by adding to the target's own
  // would fail with ENAMETOOLONG.
  std::string target = own_ + "/" + std::string(255, 'n');
  write_file(target, "old\n");
  ASSERT_TRUE(util::write_file_atomic(target, "new\n")) << std::strerror(errno);
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(entries_in(own_), 1);
}

// In a child process whose openat refuses O_TMPFILE as a file system without it does: the
// named temporary file of the fallback.
int without_tmpfile(const std::function<int()>& fn) {
  // A jump's last two numbers say how many instructions to skip when the test holds and when it
  // does not. For openat the first ALLOW is skipped and the low 32 bits of the third argument, the
  // flags, are loaded; any other call is allowed at once. O_TMPFILE includes the O_DIRECTORY bit
  // and BPF_JSET matches on any common bit, so without the mask every plain opening of a directory
  // would be refused too, and entries_in could not work in the child.
  return testsupport::run_filtered(
      {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 1, 0),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
       BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
      fn);
}

TEST_F(AtomicFileOnTmpfs, WithoutTmpfileANamedTemporaryDoesTheSame) {
  std::string target = own_ + "/" + std::string(255, 'n');
  write_file(target, "old\n", 0600);
  // An assertion that fails in the child would not reach this process's results, so each step
  // returns a number of its own. 125 is left to run_filtered, for when the filter cannot be set.
  int status = without_tmpfile([&] {
    // First shows that the filter works: if O_TMPFILE still opened here, the rest would pass
    // without ever using a named temporary.
    if (::open(own_.c_str(), O_TMPFILE | O_WRONLY, 0600) >= 0 || errno != EOPNOTSUPP) return 2;
    {
      util::AtomicFile abandoned(target);
      if (!abandoned.ok()) return 3;
      abandoned.write("half");
      if (entries_in(own_) != 2) return 4;  // the named temporary file
    }
    // The abandoned writer is gone by now and its temporary with it, so the final count of one
    // entry covers both writes.
    return util::write_file_atomic(target, "new\n") ? 0 : 5;
  });
  if (status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(file_meta(target)->mode, S_IFREG | 0600u);
  EXPECT_EQ(entries_in(own_), 1);
}

// A scratch file holds what is written to it and leaves no entry in its directory, made unnamed
// or, without O_TMPFILE, named and removed at once.
TEST_F(AtomicFileOnTmpfs, ScratchFileHasNoName) {
  auto check = [this] {
    util::Fd fd = util::open_scratch_file(own_);
    if (!fd) return 2;
    // Counted while the descriptor is still open, so a name that is removed only on closing would
    // be caught.
    if (entries_in(own_) != 0) return 3;
    if (::write(fd.get(), "block", 5) != 5) return 4;
    char back[5];
    // The write left the file position at 5; pread reads from offset 0 without moving it back
    // first.
    if (::pread(fd.get(), back, sizeof back, 0) != 5 || std::string_view(back, 5) != "block") {
      return 5;
    }
    return 0;
  };
  EXPECT_EQ(check(), 0);
  // The same check as above, this time where O_TMPFILE is refused, so the file has to be made with
  // a name and lose it before it is handed out.
  int status = without_tmpfile(check);
  if (status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  EXPECT_EQ(status, 0);
}

}  // namespace
