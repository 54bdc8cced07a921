/*
 * Checks the whitelist writer, the relabel flag and the lookup of the database under a root
 * prefix, on SQLite files in temporary directories. The fixture opens one read-write connection,
 * through which its tests insert rows; rows() then reads the file by its path, so it finds only
 * what has been committed. Tests of a load therefore begin and commit around their inserts, while
 * the others rely on SQLite committing each statement by itself. Messages are compared through a
 * Capture, and those of the writer appear only while ScopedReporting has diagnostics on.
 */
#include "label/whitelist_db.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/reporting.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/whitelist_db.hpp"
#include "util/file_at.hpp"

namespace {

using testsupport::Sandbox;
using testsupport::TempDir;

std::string create_db(const std::string& path) {
  // EXPECT, since gtest's ASSERT macros return without a value and do not compile in a function
  // that returns a string.
  EXPECT_TRUE(testsupport::make_whitelist_db(path));
  return path;
}

// Rows of `sql` as "a|b|c" lines.
std::vector<std::string> rows(const std::string& db_path, const std::string& sql) {
  return testsupport::db_rows(db_path, sql, SQLITE_OPEN_READONLY);
}

class WhitelistDb : public ::testing::Test {
 protected:
  void SetUp() override {
    create_db(path_);
    std::string err;
    db_ = label::open_db(path_, SQLITE_OPEN_READWRITE, err);
    ASSERT_TRUE(db_) << err;
  }
  // The order matters: path_ is built from dir_, and on destruction db_ goes first, before the
  // directory its file lies in.
  TempDir dir_;
  std::string path_ = dir_ / "whlist.db";
  label::Db db_;
};

TEST_F(WhitelistDb, RowsGoToTheTableOfTheirTypeAndValue) {
  label::WhitelistWriter w(db_.get());
  struct Case {
    const char* path;
    const char* type;
    const char* value;
    // 0 for a stored row, -1 for a value that does not fit the type: "readonly" is taken for an
    // "other" file, "original" is not.
    int result;
  } cases[] = {
      {"/bin/p", "program", "original", 0}, {"/lib/l", "library", "trusted", 0},
      {"/bin/s", "script", "unknown", 0},   {"/mod.ko", "kmodule", "original", 0},
      {"/etc/o", "other", "readonly", 0},   {"/etc/k", "link", "readonly", 0},
      {"/etc/x", "other", "original", -1},  {"/etc/y", "link", "unknown", -1},
      {"/bin/v", "program", "verify", 0},
  };
  ASSERT_TRUE(label::exec(db_.get(), "begin;"));
  for (const Case& c : cases) {
    EXPECT_EQ(label::_whlist_insert(w, c.path, "h", c.type, c.value), c.result) << c.path;
  }
  ASSERT_TRUE(label::exec(db_.get(), "commit;"));
  EXPECT_EQ(rows(path_, "select path,type,exectl from exectl_whlist order by path"),
            (std::vector<std::string>{"/bin/p|program|original", "/bin/s|script|unknown",
                                      "/bin/v|program|verify", "/lib/l|library|trusted"}));
  EXPECT_EQ(rows(path_, "select path,type,exectl from kmodpro_whlist"),
            (std::vector<std::string>{"/mod.ko|kmodule|original"}));
  // /etc/x and /etc/y are absent although they were inserted in the same transaction: a refused
  // row leaves its neighbours alone.
  EXPECT_EQ(rows(path_, "select path,type,filepro from filepro_whlist order by path"),
            (std::vector<std::string>{"/etc/k|link|readonly", "/etc/o|other|readonly"}));
}

TEST_F(WhitelistDb, SamePathReplacesTheRow) {
  label::WhitelistWriter w(db_.get());
  EXPECT_EQ(label::_whlist_insert(w, "/bin/p", "h1", "program", "original"), 0);
  EXPECT_EQ(label::_whlist_insert(w, "/bin/p", "h2", "script", "trusted"), 0);
  // One row remains, with hash, type and value all from the second insert; nothing of h1 survives.
  EXPECT_EQ(rows(path_, "select path,hash,type,exectl from exectl_whlist"),
            (std::vector<std::string>{"/bin/p|h2|script|trusted"}));
}

TEST_F(WhitelistDb, FailedRowIsReportedAndTheOthersOfTheLoadStay) {
  label::WhitelistWriter w(db_.get());
  testsupport::ScopedReporting diagnostics({.diagnostics = true});
  ASSERT_TRUE(label::exec(db_.get(), "begin;"));
  EXPECT_EQ(label::_whlist_insert(w, "/bin/a", "h", "program", "original"), 0);
  // Starts after the good insert, so that the captured text begins with the refused row's message.
  testsupport::Capture captured;
  // The schema refuses a row without a path.
  EXPECT_EQ(label::_whlist_insert(w, nullptr, "h", "program", "original"), -1);
  std::string err = captured.take();
  // The transaction is still open after the refusal, so this row and /bin/a are committed
  // together.
  EXPECT_EQ(label::_whlist_insert(w, "/bin/b", "h", "program", "original"), 0);
  EXPECT_TRUE(label::exec(db_.get(), "commit;"));
  // rfind with position 0 matches only at the start; the rest of the message is not compared.
  EXPECT_EQ(err.rfind("[_whlist_insert] failed to insert into exectl_whlist: ", 0), 0u) << err;
  EXPECT_EQ(rows(path_, "select path from exectl_whlist order by path"),
            (std::vector<std::string>{"/bin/a", "/bin/b"}));
}

TEST_F(WhitelistDb, MessagesOnlyWhenDiagnosticsAreOn) {
  label::WhitelistWriter w(db_.get());
  testsupport::Capture captured;
  // The same refusal as in the test above, still returned as -1, but without ScopedReporting
  // nothing is written.
  EXPECT_EQ(label::_whlist_insert(w, nullptr, "h", "program", "original"), -1);
  EXPECT_EQ(captured.take(), "");
}

TEST_F(WhitelistDb, MissingTableIsThePrepareError) {
  ASSERT_TRUE(label::exec(db_.get(), "drop table kmodpro_whlist;"));
  label::WhitelistWriter w(db_.get());
  testsupport::ScopedReporting diagnostics({.diagnostics = true});
  testsupport::Capture captured;
  // A statement that cannot be prepared returns SQLite's own code, SQLITE_ERROR, which is the 1 in
  // the message below, and not the -1 of a refused row.
  EXPECT_EQ(label::_whlist_insert(w, "/m.ko", "h", "kmodule", "original"), SQLITE_ERROR);
  std::string err = captured.take();
  EXPECT_EQ(err,
            "[_whlist_insert] failed to execute statement: no such table: kmodpro_whlist(1)\n");
}

TEST_F(WhitelistDb, BusyDatabaseIsWaitedFor) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens a connection of its own: an SQLite connection must not be used across a
    // fork.
    sqlite3* other = nullptr;
    sqlite3_open(path_.c_str(), &other);
    sqlite3_exec(other,
                 "BEGIN EXCLUSIVE; insert into exectl_whlist values('/held','h','program','x');",
                 nullptr, nullptr, nullptr);
    (void)!write(ready[1], "x", 1);
    // Keeps the exclusive lock for 0.8 seconds after the parent was told of it, so the parent's
    // begin meets a locked database.
    usleep(800 * 1000);
    int rc = sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    // _exit skips the destructors and gtest's own ending, which belong to the parent.
    _exit(rc);
  }
  char c;
  // Blocks until the child's byte arrives, which is sent after its BEGIN EXCLUSIVE; without this
  // the parent could get the lock first and wait for nothing.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  label::WhitelistWriter w(db_.get());
  // "immediate" asks for the write lock at once, so the wait happens here and not at the insert.
  EXPECT_TRUE(label::exec(db_.get(), "begin immediate;"));
  EXPECT_EQ(label::_whlist_insert(w, "/bin/late", "h", "program", "original"), 0);
  EXPECT_TRUE(label::exec(db_.get(), "commit;"));
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(rows(path_, "select path from exectl_whlist order by path"),
            (std::vector<std::string>{"/bin/late", "/held"}));
}

TEST(SetRelabelFlag, SetsEveryRowOfTheDatabaseUnderThePrefix) {
  TempDir dir;
  std::string db = create_db(dir.path() + "/etc/halvo/db/whlist.db");
  // A second row beside the one a new database has, with another value, shows that the update is
  // not limited to one row.
  ASSERT_TRUE(testsupport::db_exec(db, "insert into relabel_status values(7)"));
  label::set_relabel_flag(label::whitelist_db_path(util::Root(dir.path())));
  EXPECT_EQ(rows(db, "select relabel from relabel_status"), (std::vector<std::string>{"1", "1"}));
}

TEST(SetRelabelFlag, MissingDatabaseIsReportedAndNotCreated) {
  TempDir dir;
  testsupport::ScopedReporting diagnostics({.diagnostics = true});
  testsupport::Capture captured;
  label::set_relabel_flag(label::whitelist_db_path(util::Root(dir.path())));
  std::string err = captured.take();
  EXPECT_EQ(err, "[set_relabel_flag] can not open db: unable to open database file\n");
  EXPECT_NE(access((dir.path() + "/etc/halvo/db/whlist.db").c_str(), F_OK), 0);
}

TEST(WhitelistDbPath, UnderAPrefixItIsFoundInsideTheTarget) {
  EXPECT_EQ(label::whitelist_db_path(util::Root()), "/etc/halvo/db/whlist.db");
  testsupport::TempDir dir;
  const std::string plain = dir / "plain", moved = dir / "moved", looped = dir / "looped";
  testsupport::write_file(plain + "/etc/halvo/db/whlist.db", "");
  EXPECT_EQ(label::whitelist_db_path(util::Root(plain)), plain + "/etc/halvo/db/whlist.db");
  // The prefix is joined as given, so its trailing slash stays and doubles.
  EXPECT_EQ(label::whitelist_db_path(util::Root(plain + "/")), plain + "//etc/halvo/db/whlist.db");
  // An absolute link of the target is the target's: it never reaches the running system.
  testsupport::write_file(moved + "/var/lib/h/db/whlist.db", "");
  testsupport::make_dirs(moved + "/etc");
  ASSERT_EQ(::symlink("/var/lib/h", (moved + "/etc/halvo").c_str()), 0);
  EXPECT_EQ(label::whitelist_db_path(util::Root(moved)), moved + "/var/lib/h/db/whlist.db");
  testsupport::make_dirs(looped + "/etc/halvo");
  // A link to itself inside the target: it cannot be resolved, and the result is an empty path.
  ASSERT_EQ(::symlink("/etc/halvo/db", (looped + "/etc/halvo/db").c_str()), 0);
  EXPECT_EQ(label::whitelist_db_path(util::Root(looped)), "");
  EXPECT_EQ(label::whitelist_db_path(util::Root(dir / "missing")), "");
  // A missing database keeps its path (which open_db then fails to open); a link there to
  // nothing inside the target, absolute or climbing, would lead SQLite out of it.
  const std::string absent = dir / "absent";
  testsupport::make_dirs(absent + "/etc/halvo/db");
  EXPECT_EQ(label::locate_whitelist_db(util::Root(absent)).path,
            absent + "/etc/halvo/db/whlist.db");
  EXPECT_FALSE(label::locate_whitelist_db(util::Root(absent)).leads_out);
  // The first target is absolute and names nothing inside the prefix; the second has enough ".."
  // to climb above it.
  for (const char* target : {"/etc/halvo/db/real.db", "../../../../../../../../outside.db"}) {
    ::unlink((absent + "/etc/halvo/db/whlist.db").c_str());
    ASSERT_EQ(::symlink(target, (absent + "/etc/halvo/db/whlist.db").c_str()), 0);
    label::DbLocation location = label::locate_whitelist_db(util::Root(absent));
    EXPECT_EQ(location.path, "") << target;
    // leads_out tells a refused link from a database that is merely absent, which keeps its path
    // and has the flag false.
    EXPECT_TRUE(location.leads_out) << target;
    EXPECT_EQ(label::whitelist_db_path(util::Root(absent)), "") << target;
  }
  // Nothing is opened for an empty path (SQLite would make a temporary database).
  std::string err;
  EXPECT_FALSE(label::open_db("", SQLITE_OPEN_READWRITE, err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
