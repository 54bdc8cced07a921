/*
 * Exercises the platform layer against real files, directories, extended attributes and SQLite
 * databases instead of mocks. The file and label tests build their input in a temporary directory,
 * call the C-style functions and compare return values, errno and what is left on disk. Status
 * files under /sys are faked in a sandbox, and the code that reads them runs through it, so
 * results come back as an exit status. The database tests share a fixture that makes a fresh
 * whitelist database for each of them, and one test forks a second writer to create real lock
 * contention.
 */
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/db.h"
#include "platform/file_utils.h"
#include "platform/scene.h"
#include "tests/support/compressed.hpp"
#include "tests/support/elf.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/whitelist_db.hpp"
#include "util/fd.hpp"

namespace {

using testsupport::Sandbox;
using testsupport::TempDir;
using testsupport::write_file;

// Mixes content and name on purpose: "mod.ko" and "obj.o" hold the same relocatable ELF, so only
// the name makes the first a kernel module. Two bytes of "#!" are enough for a script, while an
// ELF file cut to 10 bytes falls back to HALVO_FT_OTHER rather than giving an error.
TEST(ParseFileType, ClassifiesByContentAndKind) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    int type;
  } cases[] = {
      {"exec", testsupport::elf_file(ET_EXEC, false), HALVO_FT_PROGRAM},
      {"pie", testsupport::elf_file(ET_DYN, true), HALVO_FT_PROGRAM},
      {"libx.so", testsupport::elf_file(ET_DYN, false), HALVO_FT_LIBRARY},
      {"mod.ko", testsupport::elf_file(ET_REL, false), HALVO_FT_KMODULE},
      {"obj.o", testsupport::elf_file(ET_REL, false), HALVO_FT_OTHER},
      {"core", testsupport::elf_file(ET_CORE, false), HALVO_FT_OTHER},
      {"run.sh", "#!/bin/sh\necho hi\n", HALVO_FT_SCRIPT},
      {"bang", "#!", HALVO_FT_SCRIPT},
      {"text", "hello\n", HALVO_FT_OTHER},
      {"empty", "", HALVO_FT_OTHER},
      {"truncated-elf", testsupport::elf_file(ET_EXEC, false).substr(0, 10), HALVO_FT_OTHER},
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, c.content);
    EXPECT_EQ(parse_file_type((dir / c.name).c_str()), c.type) << c.name;
  }
  // The link points to the program written above, so a result of HALVO_FT_LINK shows that the link
  // itself is typed and not its target.
  ASSERT_EQ(symlink("exec", (dir / "link").c_str()), 0);
  EXPECT_EQ(parse_file_type((dir / "link").c_str()), HALVO_FT_LINK);
  // Opening a FIFO for reading normally blocks until a writer comes, so a typing that opened it
  // that way would hang here instead of returning -1.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(parse_file_type((dir / "fifo").c_str()), -1);
  EXPECT_EQ(parse_file_type(dir.path().c_str()), -1);
  EXPECT_EQ(parse_file_type((dir / "missing").c_str()), -1);
}

// A kernel module as the kernel loads it: compressed by the real tools, told by its name and its
// compressor's magic. A module's name on other content is typed by the content.
TEST(ParseFileType, CompressedKernelModulesByNameAndMagic) {
  TempDir dir;
  const std::string module = testsupport::elf_file(ET_REL, false);
  std::map<std::string, std::string> packed;  // by tool
  for (const char* tool : {"xz", "zstd", "gzip"}) {
    auto bytes = testsupport::compressed(tool, module);
    // The skip leaves the whole test, so without one of the tools none of the cases below run.
    if (!bytes) GTEST_SKIP() << "needs " << tool;
    packed[tool] = *bytes;
  }
  struct Case {
    std::string name;
    std::string content;
    int type;
  };
  // A module needs both the suffix and the matching magic; with only one of them the result is
  // what the content alone gives. The "cut" case keeps 5 bytes, one short of the six-byte xz
  // magic.
  std::vector<Case> cases = {
      {"m.ko.xz", packed["xz"], HALVO_FT_KMODULE},
      {"m.ko.zst", packed["zstd"], HALVO_FT_KMODULE},
      {"m.ko.gz", packed["gzip"], HALVO_FT_KMODULE},
      // The magic of another compressor, or none.
      {"zstd.ko.xz", packed["zstd"], HALVO_FT_OTHER},
      {"gzip.ko.zst", packed["gzip"], HALVO_FT_OTHER},
      {"xz.ko.gz", packed["xz"], HALVO_FT_OTHER},
      {"plain.ko.xz", module, HALVO_FT_OTHER},
      {"text.ko.gz", "hello\n", HALVO_FT_OTHER},
      {"empty.ko.zst", "", HALVO_FT_OTHER},
      {"cut.ko.xz", packed["xz"].substr(0, 5), HALVO_FT_OTHER},
      // Other content keeps its own type.
      {"run.ko.gz", "#!/bin/sh\n", HALVO_FT_SCRIPT},
      {"prog.ko.zst", testsupport::elf_file(ET_EXEC, false), HALVO_FT_PROGRAM},
      // Not a module's name: a compressed file is no module, nor is a compressed ".ko".
      {"m.xz", packed["xz"], HALVO_FT_OTHER},
      {"m.ko.xz.old", packed["xz"], HALVO_FT_OTHER},
      {"m.ko.XZ", packed["xz"], HALVO_FT_OTHER},
      {"m.ko.bz2", packed["gzip"], HALVO_FT_OTHER},
      {"m.ko", packed["xz"], HALVO_FT_OTHER},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    write_file(path, c.content);
    EXPECT_EQ(parse_file_type(path.c_str()), c.type) << c.name;
    if (c.type != HALVO_FT_KMODULE) continue;
    // Handed less than the magic, the typing reads the rest from the file.
    util::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto head = reinterpret_cast<const unsigned char*>(c.content.data());
    // The length of 1 covers only the first byte of the content, so the type cannot be decided
    // from the buffer alone.
    EXPECT_EQ(parse_file_type_buf(fd.get(), path.c_str(), head, 1), c.type) << c.name;
  }
}

// The order is by byte value, which puts "B" (0x42) before "a" (0x61). Links are listed as
// entries, dangling or not, and are not entered: following "linkdir" would add linkdir/a and
// linkdir/z. The empty directory and the FIFO give no entry.
TEST(GetFileListFromDir, RecursiveSortedFilesAndLinksOnly) {
  TempDir dir;
  write_file(dir / "b/z", "");
  write_file(dir / "b/a", "");
  write_file(dir / "a", "");
  write_file(dir / "B", "");
  write_file(dir / "c/d/e", "");
  testsupport::make_dirs(dir / "emptydir");
  ASSERT_EQ(symlink("b", (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  platform::FileList list(dir.path());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got;
  for (int i = 0; i < list.size(); ++i) got.push_back(list[i]);
  std::string p = dir.path();
  EXPECT_EQ(got, (std::vector<std::string>{p + "/B", p + "/a", p + "/b/a", p + "/b/z", p + "/c/d/e",
                                           p + "/dangling", p + "/linkdir"}));
}

// Directories larger than one read of their entries, with subdirectories met between reads.
TEST(GetFileListFromDir, LargeNestedDirectoriesAreReadWhole) {
  TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    std::string name = "big/entry-with-a-long-name-to-fill-the-buffer-" + std::to_string(i);
    // Indexes 0, 300, 600, 900 and 1200 become nested files, so five subdirectories lie among 1495
    // plain entries of "big".
    if (i % 300 == 0) name = "big/sub" + std::to_string(i) + "/deeper/file";
    write_file(dir / name, "");
    want.push_back(dir.path() + "/" + name);
  }
  write_file(dir / "z", "");
  want.push_back(dir.path() + "/z");
  // The names were made in numeric order, which is not byte order: the one ending in "-10" sorts
  // before the one ending in "-2".
  std::sort(want.begin(), want.end());

  platform::FileList list(dir.path());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got;
  for (int i = 0; i < list.size(); ++i) got.push_back(list[i]);
  EXPECT_EQ(got, want);
}

TEST(GetFileListFromDir, EntriesKeepTheDirectoryAsPassedAndFailureIsNull) {
  TempDir dir;
  write_file(dir / "f", "");
  // The slash is kept and another is added, so the entry reads "dir//f". Callers can rely on each
  // entry starting with the exact string they passed.
  std::string passed = dir.path() + "/";
  platform::FileList list(passed);
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(std::string(list[0]), passed + "/f");

  int count = 0;
  EXPECT_EQ(get_file_list_from_dir((dir / "missing").c_str(), &count), nullptr);
  EXPECT_EQ(get_file_list_from_dir((dir / "f").c_str(), &count), nullptr);

  testsupport::make_dirs(dir / "empty");
  // An empty directory is a success with size 0, which keeps it apart from the null returned for a
  // missing path or a plain file.
  platform::FileList empty(dir / "empty");
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.size(), 0);
}

TEST(PathTests, DirLinkAndSame) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  write_file(dir / "g", "x");
  EXPECT_TRUE(path_is_dir(dir.path().c_str()));
  EXPECT_FALSE(path_is_dir((dir / "f").c_str()));
  EXPECT_FALSE(path_is_dir((dir / "missing").c_str()));
  EXPECT_TRUE(path_is_link((dir / "l").c_str()));
  EXPECT_FALSE(path_is_link((dir / "f").c_str()));
  // Sameness means the same file, not the same content: a hard link and a symlink to "f" match it,
  // while "g" with equal bytes does not. A missing path counts as different, with 0 and not an
  // error value.
  EXPECT_EQ(path_is_same((dir / "f").c_str(), (dir / "hard").c_str()), 1);
  EXPECT_EQ(path_is_same((dir / "f").c_str(), (dir / "l").c_str()), 1);
  EXPECT_EQ(path_is_same((dir / "f").c_str(), (dir / "g").c_str()), 0);
  EXPECT_EQ(path_is_same((dir / "f").c_str(), (dir / "missing").c_str()), 0);
}

TEST(Scene, StatusComesFromTheSecurityFileSystem) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  // An exit status carries only 8 bits, so the result is masked to that range; a return of -1
  // would show up as 255.
  auto status = [&] { return box.run_fn([] { return halvo_scene_getstatus() & 0xff; }).status; };
  EXPECT_EQ(status(), 0) << "missing status file means disabled";
  box.write("/sys/kernel/security/halvo/status", "1\n");
  EXPECT_EQ(status(), 1);
  box.write("/sys/kernel/security/halvo/status", "0\n");
  EXPECT_EQ(status(), 0);

  // Ten fields, where index i holds i + 5, so a read that is off by one gives a wrong number.
  // Indexes 10 and -1 lie just outside the range.
  box.write("/sys/kernel/security/halvo/module_status", "5 6 7 8 9 10 11 12 13 14\n");
  auto item = [&](int i) {
    // An exit status cannot be negative, so the value travels shifted by 100: -1 leaves as 99 and
    // becomes -1 again, and 14 leaves as 114.
    return box.run_fn([i] { return halvo_scene_get_module_status(i) + 100; }).status - 100;
  };
  EXPECT_EQ(item(0), 5);
  EXPECT_EQ(item(9), 14);
  EXPECT_EQ(item(10), -1);
  EXPECT_EQ(item(-1), -1);
  EXPECT_EQ(box.run_fn([] { return halvo_scene_get_sm_status(9); }).status, 14);
}

// Setting and clearing change only the third field, to "original" or "unknown". A file without a
// label gets "none" in the first two fields.
TEST(Scene, ExectlSetAndClearKeepTheOtherFields) {
  TempDir dir;
  std::string f = dir / "f";
  write_file(f, "");
  ASSERT_EQ(halvo_scene_exectl_xattr_set(f.c_str()), 0);
  EXPECT_EQ(testsupport::xattr_label(f), "none:none:original");
  testsupport::set_xattr_label(f, "secadm:readonly:trusted");
  ASSERT_EQ(halvo_scene_exectl_xattr_clear(f.c_str()), 0);
  EXPECT_EQ(testsupport::xattr_label(f), "secadm:readonly:unknown");

  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  // The label goes on the link itself; the file it points to must keep the one it got above.
  ASSERT_EQ(halvo_scene_exectl_xattr_set((dir / "l").c_str()), 0);
  EXPECT_EQ(testsupport::xattr_label(dir / "l"), "none:none:original");
  EXPECT_EQ(testsupport::xattr_label(f), "secadm:readonly:unknown") << "link target changed";

  // Labels of two, four and one fields: anything but three is refused with EINVAL, and the stored
  // value is left as it was.
  for (const char* bad : {"a:b", "a:b:c:d", "nocolon"}) {
    testsupport::set_xattr_label(f, bad);
    // Cleared so that a value left by an earlier call cannot pass for the one expected below.
    errno = 0;
    EXPECT_LT(halvo_scene_exectl_xattr_set(f.c_str()), 0) << bad;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testsupport::xattr_label(f), bad);
  }
  EXPECT_LT(halvo_scene_exectl_xattr_set((dir / "missing").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
}

// A label is read in one read of at most 255 bytes: a value that would make it longer is
// refused, and the label stays readable as it was.
TEST(Scene, ExectlSetRefusesALabelTooLongToRead) {
  TempDir dir;
  std::string f = dir / "f";
  write_file(f, "");
  struct Case {
    // ":ro:original" has 12 characters and ":ro:unknown" 11. A role of 243 gives 243 + 12 = 255,
    // which just fits; 244 gives 256 and is refused, although its present label of 244 + 11 = 255
    // can still be read.
    size_t role_size;  // the label is role + ":ro:unknown"
    bool fits;         // after "unknown" becomes "original"
  };
  for (Case c : {Case{243, true}, Case{244, false}}) {
    SCOPED_TRACE(c.role_size);
    const std::string role(c.role_size, 'r');
    testsupport::set_xattr_label(f, role + ":ro:unknown");
    errno = 0;
    int rc = halvo_scene_exectl_xattr_set(f.c_str());
    if (c.fits) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(testsupport::xattr_label(f), role + ":ro:original");
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(errno, ERANGE);
      EXPECT_EQ(testsupport::xattr_label(f), role + ":ro:unknown");
    }
    // The same size as the one read allowed for a label: lgetxattr fails with ERANGE when the
    // value is larger than the buffer.
    char buf[255];
    EXPECT_GT(lgetxattr(f.c_str(), "security.halvo", buf, sizeof buf), 0) << strerror(errno);
  }
}

// Gives each test its own directory and database, so changes made by one are not seen by another.
// A failed ASSERT in SetUp keeps the test body from running.
class DbHelpers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::make_whitelist_db(db_)); }
  // Must stay declared before db_, whose initializer uses it: members are initialized in
  // declaration order.
  TempDir dir_;
  std::string db_ = dir_ / "whlist.db";
};

TEST_F(DbHelpers, TransactionStepsAndErrors) {
  sqlite3* db = nullptr;
  ASSERT_EQ(connect_sqlite(db_.c_str(), &db), 0);
  EXPECT_EQ(sqlite_delete(db, "DELETE FROM objects_list"), 0);
  EXPECT_NE(sqlite_delete(db, "DELETE FROM no_such_table"), 0);
  EXPECT_NE(std::string(get_last_err_msg(db)).find("no_such_table"), std::string::npos);
  ASSERT_EQ(sqlite_begin_exclusive(db), 0);
  EXPECT_EQ(sqlite_exec_sql(db, "UPDATE relabel_status SET relabel='1'"), 0);
  EXPECT_EQ(sqlite_rollback(db), 0);
  // This can begin only if the rollback really ended the first transaction, as SQLite does not
  // nest BEGIN. The row read at the end must be "2", from the committed update, and not "1", from
  // the one rolled back.
  ASSERT_EQ(sqlite_begin_exclusive(db), 0);
  EXPECT_EQ(sqlite_exec_sql(db, "UPDATE relabel_status SET relabel='2'"), 0);
  EXPECT_EQ(sqlite_commit(db), 0);
  EXPECT_NE(sqlite_commit(db), 0) << "commit without a transaction";
  EXPECT_EQ(disconnect_sqlite(db), 0);
  EXPECT_EQ(testsupport::db_rows(db_, "select relabel from relabel_status"),
            std::vector<std::string>{"2"});

  // A non-null start value, never dereferenced, shows that a failed connect itself resets the
  // pointer to null.
  sqlite3* none = reinterpret_cast<sqlite3*>(1);
  EXPECT_NE(connect_sqlite((dir_ / "missing.db").c_str(), &none), 0);
  EXPECT_EQ(none, nullptr);
  // A plain sqlite3_open would create the missing file, so connect has to open in a way that does
  // not.
  EXPECT_NE(access((dir_ / "missing.db").c_str(), F_OK), 0) << "connect created a database";
}

TEST_F(DbHelpers, WaitsForAnotherWriterInsteadOfFailing) {
  // Another process holds the write lock for a second.
  int ready[2];
  // The child sends its byte only after its BEGIN EXCLUSIVE statement has returned, so the parent
  // does not race it for the lock.
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    sqlite3* other = nullptr;
    sqlite3_open(db_.c_str(), &other);
    sqlite3_exec(other, "BEGIN EXCLUSIVE; UPDATE relabel_status SET relabel=5;", nullptr, nullptr,
                 nullptr);
    (void)!write(ready[1], "x", 1);
    sleep(1);
    int rc = sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Leaves without running exit handlers or flushing stdio buffers copied from the test process.
    // The status is the result of COMMIT, 0 for SQLITE_OK, which the parent checks below.
    _exit(rc);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Opened after the fork because an SQLite connection must not be carried into a child process.
  sqlite3* db = nullptr;
  ASSERT_EQ(connect_sqlite(db_.c_str(), &db), 0);
  // Without a busy wait SQLite would answer SQLITE_BUSY at once while the child sleeps with the
  // lock.
  EXPECT_EQ(sqlite_begin_exclusive(db), 0);
  // Adding to the stored value proves the order: the child commits 5 and this makes it 6. A lost
  // or later update by the child would leave another number.
  EXPECT_EQ(sqlite_exec_sql(db, "UPDATE relabel_status SET relabel=relabel+1"), 0);
  EXPECT_EQ(sqlite_commit(db), 0);
  disconnect_sqlite(db);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::db_rows(db_, "select relabel from relabel_status"),
            std::vector<std::string>{"6"});
}

}  // namespace
