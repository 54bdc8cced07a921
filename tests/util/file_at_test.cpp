// Lookups under a root and walks through descriptors, on a real directory tree.
#include "util/file_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fifo_writer.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/syscall_filter.hpp"
#include "util/dir_walk.hpp"

namespace {

using testsupport::TempDir;

class UnderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::write_file(dir / "r/a", "a");
    testsupport::write_file(dir / "r/d/f", "f");
    testsupport::write_file(dir / "outside", "host");
    for (auto [target, link] : {std::pair{"a", "l1"},
                                {"loop", "loop"},
                                {"/d/../a", "abs"},
                                {"../../../../outside", "up"},
                                {"../l1", "d/rel"},
                                {"abs", "chain"},
                                {"/", "top"},
                                {"d/f/x", "through_file"}}) {
      ASSERT_EQ(::symlink(target, (dir / "r/" + link).c_str()), 0);
    }
    // 41 links in a row: one more than a lookup follows.
    for (int i = 0; i < 41; ++i) {
      std::string target = std::string("n").append(std::to_string(i + 1));
      std::string link = dir / "r/n";
      link.append(std::to_string(i));
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
    testsupport::write_file(dir / "r/n41", "end");
  }
  TempDir dir;
};

TEST_F(UnderRoot, LinksAndDotDotStayInsideTheRoot) {
  util::Root root(dir / "r");
  ASSERT_TRUE(root.ok());
  const std::string r = dir / "r";
  struct Case {
    const char* path;
    util::LastLink last;
    std::optional<std::string> resolved;  // relative to the root; nullopt: refused
  };
  const std::vector<Case> cases = {
      {"/a", util::LastLink::follow, "/a"},
      {"/l1", util::LastLink::follow, "/a"},
      {"/l1", util::LastLink::keep, "/l1"},
      {"/abs", util::LastLink::follow, "/a"},
      {"/chain", util::LastLink::follow, "/a"},
      {"/d/rel", util::LastLink::follow, "/a"},
      {"/top/d/f", util::LastLink::follow, "/d/f"},
      {"/../../..", util::LastLink::follow, "/"},
      {"/d/../../a", util::LastLink::follow, "/a"},
      // Climbing above the root lands at the root: the file outside is never reached.
      {"/up", util::LastLink::follow, std::nullopt},
      {"/up", util::LastLink::keep, "/up"},
      {"/loop", util::LastLink::follow, std::nullopt},
      {"/through_file", util::LastLink::follow, std::nullopt},
      {"/a/x", util::LastLink::keep, std::nullopt},
      {"/missing/x", util::LastLink::keep, std::nullopt},
      {"/n1", util::LastLink::follow, "/n41"},
      {"/n0", util::LastLink::follow, std::nullopt},
      {"", util::LastLink::follow, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = root.resolve(c.path, c.last);
    auto want = c.resolved ? std::optional(r + *c.resolved) : std::nullopt;
    EXPECT_EQ(got, want) << c.path;
    auto file = root.open(c.path, c.last);
    EXPECT_EQ(file.has_value(), c.resolved.has_value()) << c.path;
  }
  // What a lookup opens is the file inside the root.
  auto file = root.open("/top/../../a", util::LastLink::follow);
  ASSERT_TRUE(file);
  char buf[8] = {};
  EXPECT_EQ(::pread(file->fd.get(), buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "a");
}

TEST_F(UnderRoot, EntriesAreOpenedOnceWithoutFollowingOrBlocking) {
  ASSERT_EQ(::mkfifo((dir / "r/fifo").c_str(), 0644), 0);
  util::Root root(dir / "r");
  auto fifo = root.open("/fifo", util::LastLink::keep);
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(S_ISFIFO(fifo->st.st_mode));
  auto link = root.open("/l1", util::LastLink::keep);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_link());
  EXPECT_FALSE(link->readable);
  EXPECT_EQ(link->at_path(), "/proc/self/fd/" + std::to_string(link->dir) + "/l1");
  char target[8] = {};
  EXPECT_EQ(::readlink(link->at_path().c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "a");
}

// An entry named in its directory without being opened: its own attributes are read by name,
// a link's directory component is followed inside the root, a missing entry is an error of the
// read, not of the lookup.
TEST_F(UnderRoot, AttributesOfEntriesReadByNameInTheirDirectory) {
  ASSERT_EQ(::setxattr((dir / "r/a").c_str(), "user.v", "in-root", 7, 0), 0);
  ASSERT_EQ(::setxattr((dir / "outside").c_str(), "user.v", "host", 4, 0), 0);
  ASSERT_EQ(::mkfifo((dir / "r/fifo").c_str(), 0644), 0);
  util::Root root(dir / "r");
  util::DirCache cache;
  struct Case {
    const char* path;
    ssize_t result;
    const char* value;
    int error;
  };
  for (const Case& c : {Case{"/a", 7, "in-root", 0}, Case{"/top/a", 7, "in-root", 0},
                        Case{"/missing", -1, "", ENOENT}, Case{"/fifo", -1, "", ENODATA}}) {
    auto entry = root.entry(c.path, cache);
    ASSERT_TRUE(entry) << c.path;
    EXPECT_FALSE(entry->fd) << c.path << ": the entry was opened";
    char buf[16] = {};
    errno = 0;
    EXPECT_EQ(util::get_xattr(*entry, "user.v", buf, sizeof buf), c.result) << c.path;
    EXPECT_STREQ(buf, c.value) << c.path;
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
  EXPECT_FALSE(root.entry("/no-dir/a", cache));
}

// Where getxattrat is refused, the attribute is still read, through the pinned directory.
TEST_F(UnderRoot, AttributesAreReadWhereGetxattratIsRefused) {
  ASSERT_EQ(::setxattr((dir / "r/a").c_str(), "user.v", "in-root", 7, 0), 0);
  util::Root root(dir / "r");
  for (int error : {ENOSYS, EPERM}) {
    // getxattrat, which fails with `error`.
    int status = testsupport::run_refusing_getxattrat(static_cast<uint32_t>(error), [&root] {
      util::DirCache cache;
      for (int round = 0; round < 2; ++round) {
        auto entry = root.entry("/a", cache);
        char buf[16] = {};
        if (!entry || util::get_xattr(*entry, "user.v", buf, sizeof buf) != 7) return 1;
        if (std::string_view(buf) != "in-root") return 2;
      }
      return 0;
    });
    if (status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
    EXPECT_EQ(status, 0) << std::strerror(error);
  }
}

// Where getxattrat is unknown and no /proc is mounted (a chroot without it), a regular file's
// attribute is read through its own descriptor; what cannot be read that way says why.
TEST_F(UnderRoot, AttributesAreReadWithoutGetxattratOrProc) {
  ASSERT_EQ(::setxattr((dir / "r/a").c_str(), "user.v", "in-root", 7, 0), 0);
  ASSERT_EQ(::mkfifo((dir / "r/fifo").c_str(), 0644), 0);
  util::Root root(dir / "r");
  int status = testsupport::run_refusing_getxattrat(ENOSYS, [&root] {
    if (!testsupport::hide_proc("/proc")) return 124;
    util::DirCache cache;
    for (int round = 0; round < 2; ++round) {
      auto entry = root.entry("/a", cache);
      char buf[16] = {};
      if (!entry || util::get_xattr(*entry, "user.v", buf, sizeof buf) != 7) return 1;
      if (std::string_view(buf) != "in-root") return 2;
    }
    char buf[16] = {};
    auto missing = root.entry("/missing", cache);
    if (!missing || util::get_xattr(*missing, "user.v", buf, sizeof buf) != -1 || errno != ENOENT) {
      return 3;
    }
    // A FIFO is never opened for its attribute; without /proc it cannot be read by name.
    auto fifo = root.entry("/fifo", cache);
    if (!fifo || util::get_xattr(*fifo, "user.v", buf, sizeof buf) != -1 || errno != ENOTSUP) {
      return 4;
    }
    return 0;
  });
  if (status == 125) GTEST_SKIP() << "needs seccomp on x86-64";
  if (status == 124) GTEST_SKIP() << "needs a mount namespace";
  EXPECT_EQ(status, 0);
}

// A component on the way that is a file (or a link to one) is not a directory: the lookup fails
// with ENOTDIR instead of landing on an entry beside it.
TEST_F(UnderRoot, AFileOnTheWayIsNotADirectory) {
  testsupport::write_file(dir / "r/x", "sibling");
  testsupport::write_file(dir / "r/d/x", "sibling");
  util::Root root(dir / "r");
  for (const char* path : {"/a/x", "/l1/x", "/d/f/x", "/abs/x", "/a/./x", "/a/../x"}) {
    util::DirCache cache;
    errno = 0;
    EXPECT_FALSE(root.entry(path, cache)) << path;
    EXPECT_EQ(errno, ENOTDIR) << path;
    errno = 0;
    EXPECT_FALSE(root.open(path, cache)) << path;
    EXPECT_EQ(errno, ENOTDIR) << path;
    EXPECT_FALSE(root.resolve(path, util::LastLink::keep)) << path;
  }
  // A link to a directory is followed, on the way and at the end of the directory part.
  util::DirCache cache;
  auto through = root.open("/top/d/f", cache);
  ASSERT_TRUE(through);
  EXPECT_TRUE(through->is_regular());
}

// Directories kept for many threads give each path the entry (or the error) one lookup of its
// own gives, in any order, with more directories than are kept; no more than the bound stay
// open, and a directory still held is not closed when it is let go.
TEST_F(UnderRoot, SharedDirectoriesGiveEachPathItsOwnEntry) {
  util::Root root(dir / "r");
  const std::vector<std::string> paths = {
      "/a",     "/d/f",    "/l1/x", "/abs",    "/up/x", "/d/rel",     "/chain/x", "/top/d/f",
      "/top/a", "/d/../a", "/n0/x", "/loop/x", "/a/x",  "/top/./d/f", "/d/f/x",   "/missing/x"};
  util::SharedDirs dirs(2);
  auto inode = [](const std::optional<util::FileAt>& f) -> std::string {
    if (!f) return std::string("error ") + std::strerror(errno);
    struct stat st;
    if (fstatat(f->dir, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "missing entry";
    return std::to_string(st.st_ino);
  };
  util::SharedDir first;
  auto first_entry = root.entry("/d/f", dirs, first);
  ASSERT_TRUE(first_entry);
  // One thread's directory, kept from path to path: given again only for the same directory.
  util::SharedDir held;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[(i * 5 + round) % paths.size()];
      util::DirCache cache;
      errno = 0;
      std::string alone = inode(root.entry(path, cache));
      errno = 0;
      EXPECT_EQ(inode(root.entry(path, dirs, held)), alone) << path;
    }
  }
  // Let go long ago, still open for the entry found through it.
  util::DirCache cache;
  EXPECT_EQ(inode(first_entry), inode(root.entry("/d/f", cache)));
  first = {};
  first_entry.reset();
  size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open;
  }
  util::SharedDirs many(2);
  for (const char* path : {"/a", "/d/f", "/top/d/f"}) {
    util::SharedDir h;
    ASSERT_TRUE(root.entry(path, many, h)) << path;
  }
  size_t after = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++after;
  }
  EXPECT_EQ(after, open + 2) << "more directories kept open than the bound";
}

// A directory that a user other than root can rename away is not kept from one lookup to the
// next, by one thread or for many: once the user swaps it for another, a lookup finds the file
// that is at the path now.
TEST_F(UnderRoot, AUsersDirectoryIsLookedUpAgainForEachPath) {
  // A lookup trusts the directories of the user it runs as: the directory must be another's.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  testsupport::write_file(dir / "r/u/f", "old");
  ASSERT_EQ(::chown((dir / "r/u").c_str(), 65534, 65534), 0);
  util::Root root(dir / "r");
  auto inode = [](const std::optional<util::FileAt>& f) -> ino_t {
    struct stat st;
    return f && fstatat(f->dir, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
  };
  util::DirCache cache;
  util::SharedDirs dirs(4);
  util::SharedDir held;
  ASSERT_NE(inode(root.open("/u/f", cache)), 0u);
  ASSERT_NE(inode(root.entry("/u/f", dirs, held)), 0u);
  std::filesystem::rename(dir / "r/u", dir / "r/u.old");
  testsupport::write_file(dir / "r/u/f", "new");
  struct stat now;
  ASSERT_EQ(::stat((dir / "r/u/f").c_str(), &now), 0);
  EXPECT_EQ(inode(root.open("/u/f", cache)), now.st_ino);
  util::SharedDir other;
  EXPECT_EQ(inode(root.entry("/u/f", dirs, other)), now.st_ino);
}

// A link that another user can change is followed only by a lookup told to follow every link,
// as the kernel does; the limit on links and the root hold either way.
TEST_F(UnderRoot, LinksAnotherUserCanChangeAreFollowedOnlyWhenEveryLinkIs) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  ASSERT_EQ(::mkdir((dir / "r/u").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/d", (dir / "r/u/l").c_str()), 0);
  ASSERT_EQ(::chown((dir / "r/u").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("d", (dir / "r/users_link").c_str()), 0);
  ASSERT_EQ(::lchown((dir / "r/users_link").c_str(), 65534, 65534), 0);
  util::Root root(dir / "r");
  struct Case {
    const char* path;
    int safe_error;   // of the lookup that follows only root's links, 0: found
    const char* any;  // what the lookup that follows every link finds, nullptr: none
    int any_error;
  };
  const Case cases[] = {
      {"/u/l/f", util::kUnsafeLink, "/d/f", 0},
      {"/users_link/f", util::kUnsafeLink, "/d/f", 0},
      {"/l1", 0, "/a", 0},
      {"/up", ENOENT, nullptr, ENOENT},  // stays inside the root, where "outside" is missing
      {"/n0", ELOOP, nullptr, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    auto safe = root.resolve(c.path, util::LastLink::follow);
    EXPECT_EQ(safe.has_value(), c.safe_error == 0);
    if (c.safe_error != 0) {
      EXPECT_EQ(errno, c.safe_error);
    }
    errno = 0;
    auto any = root.resolve(c.path, util::LastLink::follow, util::Links::any);
    if (c.any_error == 0) {
      ASSERT_TRUE(any);
      EXPECT_EQ(*any, root.prefix() + c.any);
    } else {
      EXPECT_FALSE(any);
      EXPECT_EQ(errno, c.any_error);
    }
  }
}

// A link is followed by the lookup that follows only root's links when no one but root can
// write the directory it stands in: a directory its group or others may write could have it
// swapped at any moment, whoever owns it.
TEST_F(UnderRoot, ALinkInADirectoryOthersMayWriteIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another group";
  util::Root root(dir / "r");
  for (mode_t mode : {0755, 0775, 0757, 0770, 0705}) {
    SCOPED_TRACE(mode);
    std::string at = dir / "r/w";
    std::filesystem::remove_all(at);
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/d", (at + "/l").c_str()), 0);
    ASSERT_EQ(::chown(at.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
    bool writable = (mode & (S_IWGRP | S_IWOTH)) != 0;
    errno = 0;
    auto safe = root.resolve("/w/l/f", util::LastLink::follow);
    EXPECT_EQ(safe, writable ? std::nullopt : std::optional(root.prefix() + "/d/f"));
    if (writable) {
      EXPECT_EQ(errno, util::kUnsafeLink);
    }
  }
}

// A FIFO whose writer waits for a reader: learning what the entry is does not open it.
TEST_F(UnderRoot, SpecialFilesAreTypedWithoutBeingOpened) {
  const std::string fifo = dir / "r/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  testsupport::FifoWriter writer(fifo);
  ASSERT_TRUE(writer.started());
  util::Root root(dir / "r");
  util::Root system;
  util::DirCache cache;
  util::Fd dir_fd(::open((dir / "r").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::optional<util::FileAt>> opened;
  opened.push_back(root.open("/fifo", util::LastLink::keep));
  opened.push_back(root.open("/fifo", util::LastLink::follow));
  opened.push_back(root.open("/fifo", cache));
  opened.push_back(system.open(fifo, util::LastLink::keep));
  opened.push_back(util::open_path(fifo));
  opened.push_back(util::open_at(dir_fd.get(), "fifo"));
  for (const auto& f : opened) {
    ASSERT_TRUE(f);
    EXPECT_TRUE(S_ISFIFO(f->st.st_mode));
    EXPECT_FALSE(f->readable);
    EXPECT_FALSE(util::read_all(*f, 16));
  }
  EXPECT_TRUE(writer.waiting()) << "the writer was let through";
  // A character device is typed too, and not opened for reading.
  auto null = util::open_path("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(S_ISCHR(null->st.st_mode));
  EXPECT_FALSE(null->readable);
}

// An entry that another process swaps between a regular file and a FIFO: what is opened for
// reading is always the regular file, never the FIFO that took its name.
TEST_F(UnderRoot, ASwappedEntryIsNeverReadAsTheFileItReplaced) {
  const std::string reg = dir / "r/swap", other = dir / "r/other";
  testsupport::write_file(reg, "regular");
  ASSERT_EQ(::mkfifo(other.c_str(), 0644), 0);
  struct stat want;
  ASSERT_EQ(::stat(reg.c_str(), &want), 0);
  util::Fd dir_fd(::open((dir / "r").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  pid_t swapper = ::fork();
  if (swapper == 0) {
    for (;;) ::syscall(SYS_renameat2, AT_FDCWD, reg.c_str(), AT_FDCWD, other.c_str(), 2);
  }
  int wrong = 0;
  for (int i = 0; i < 20000; ++i) {
    auto f = util::open_at(dir_fd.get(), "swap");
    if (!f || !f->readable) continue;
    struct stat st;
    if (::fstat(f->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != want.st_ino ||
        !f->is_regular()) {
      ++wrong;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(wrong, 0);
}

TEST(WalkDir, DepthFirstInTheOrderOfWholeRelativePathsNeverThroughLinks) {
  TempDir dir;
  for (const char* f : {"a.txt", "a/b", "a/c/d", "a0", "b", "z/y"}) {
    testsupport::write_file(dir / f, "x");
  }
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  std::vector<std::string> seen;
  bool ok = util::walk_dir(util::Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)),
                           [&](const util::DirEntry& e) {
                             seen.emplace_back(e.rel);
                             return e.rel == "z" ? util::Visit::skip : util::Visit::descend;
                           });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "a", "a/b", "a/c", "a/c/d", "a0", "b", "link",
                                            "z"}));
  EXPECT_FALSE(util::walk_dir(util::Fd(::open((dir / "b").c_str(), O_RDONLY)),
                              [](const util::DirEntry&) { return util::Visit::descend; }));
}

// A path that ends in ".." is the directory above its last directory, inside the root: "/.."
// and every ".." past it are the root itself, whether the path is opened, resolved or looked up
// through a directory cache (warm or cold). A file is no directory to go through.
TEST_F(UnderRoot, APathEndingInDotDotIsItsParentInsideTheRoot) {
  testsupport::write_file(dir / "r/d/e/g", "g");
  util::Root root(dir / "r");
  ASSERT_TRUE(root.ok());
  const std::string r = dir / "r";
  struct stat root_st {
  }, d_st{};
  ASSERT_EQ(::stat(r.c_str(), &root_st), 0);
  ASSERT_EQ(::stat((r + "/d").c_str(), &d_st), 0);
  struct Case {
    const char* path;
    const struct stat* at;  // the directory it is; null: refused
    const char* resolved;
  };
  const Case cases[] = {
      {"/..", &root_st, "/"},          {"/../..", &root_st, "/"},
      {"/d/..", &root_st, "/"},        {"/d/../..", &root_st, "/"},
      {"/d/e/..", &d_st, "/d"},        {"/d/e/../e/..", &d_st, "/d"},
      {"/top/..", &root_st, "/"},      {"/top/d/e/..", &d_st, "/d"},
      {"/a/..", nullptr, nullptr},     {"/d/rel/..", nullptr, nullptr},
      {"/d/e/g/..", nullptr, nullptr},
  };
  auto same_dir = [](const std::optional<util::FileAt>& f, const struct stat* at) {
    return f && f->st.st_dev == at->st_dev && f->st.st_ino == at->st_ino;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (util::LastLink last : {util::LastLink::keep, util::LastLink::follow}) {
      auto file = root.open(c.path, last);
      auto resolved = root.resolve(c.path, last);
      if (c.at == nullptr) {
        EXPECT_FALSE(file);
        EXPECT_FALSE(resolved);
        continue;
      }
      EXPECT_TRUE(same_dir(file, c.at));
      EXPECT_EQ(resolved, r + c.resolved);
    }
    util::DirCache cold, warm;
    ASSERT_TRUE(root.open("/d/e/g", warm));
    for (util::DirCache* cache : {&cold, &warm}) {
      auto file = root.open(c.path, *cache);
      if (c.at == nullptr) {
        EXPECT_FALSE(file);
      } else {
        EXPECT_TRUE(same_dir(file, c.at));
      }
    }
  }
  // Nor is a file a directory to find an entry in.
  util::DirCache cache;
  EXPECT_FALSE(root.open("/a/d", cache));
  EXPECT_FALSE(root.entry("/a/d", cache));
}

}  // namespace
