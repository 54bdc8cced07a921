// The scan workers and scan lists of halvo-wlinit, run as library code chrooted in the sandbox:
// the worker count, the work queue, the scan lists written and the ones loaded. These tests also
// run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>
#include <cstdio>
#include <filesystem>

#include "tests/support/require_system.hpp"
#include "tests/support/wlinit_fixture.hpp"
#include "util/report.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace wltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RunResult;

// Each test lays out files under the sandbox root, runs a piece of the scan code there through
// `run`, and then compares exit status, printed output and the files or database rows left behind.
// The function under test answers only through its exit status and its output, so values to be
// checked are printed and negative results are negated first. Tests of the written lists go
// through `scan`, which fills the queue before the workers start. The last two tests skip the
// workers and feed hand-written lists to the collecting and loading steps.
class ScanWorkers : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SYSTEM(box); }
  // Runs `fn` in the sandbox; fails the test on any ThreadSanitizer report.
  RunResult run(const std::function<int()>& fn) {
    RunResult r = box.run_fn([&fn] {
      util::set_reporting({.diagnostics = true});
      return fn();
    });
    // An EXPECT, since gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value; the caller still gets the result to check.
    EXPECT_THAT(r.err, Not(HasSubstr("ThreadSanitizer")));
    return r;
  }
  ServiceBox box;
};

// Collects the scan inputs and runs the workers, as the run does, leaving the lists in place.
int scan() {
  wlinit::HalvoWhlistInitProc proc;
  // The queue must be filled before the workers run. The exit status is that of run_scanThreads
  // alone, so the tests also check the lists themselves.
  proc.collect_scanFiles();
  return proc.run_scanThreads();
}

// A configured count from 1 to 1024 wins, even over a larger online count: 1 with 8 online gives
// 1. Anything else falls back to the online count, which has no upper limit (5000 stays 5000), and
// an online count of 0 or -1 gives 1.
TEST(ScanWorkerCount, ConfiguredElseOnlineElseOne) {
  struct Case {
    int configured;
    long online;
    long workers;
  } cases[] = {{4, 2, 4},  {1, 8, 1}, {1024, 2, 1024}, {1025, 2, 2},  {-1, 3, 3},
               {-2, 3, 3}, {0, 6, 6}, {-3, 0, 1},      {2000, -1, 1}, {-1, 5000, 5000}};
  for (const Case& c : cases) {
    EXPECT_EQ(wlinit::worker_count(c.configured, c.online), c.workers)
        << c.configured << " configured, " << c.online << " online";
  }
}

// Leading blanks and trailing text are tolerated: " 8" and "8abc" both read as 8. "0", "abc" and a
// missing file read as -1, an empty file as -2. Reading does not check the upper limit: "1025"
// comes back as 1025, and only the choice of the worker count turns it down in favour of the
// online count.
TEST_F(ScanWorkers, NcpuFileDecidesTheWorkerCount) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  struct Case {
    const char* content;  // nullptr: no file
    int read;
    long workers;
  } cases[] = {{"4\n", 4, 4},        {" 8", 8, 8},           {"8abc", 8, 8},
               {"1024", 1024, 1024}, {"1025", 1025, online}, {"0", -1, online},
               {"-3", -3, online},   {"abc", -1, online},    {"", -2, online},
               {nullptr, -1, online}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    // The cases share one sandbox, so the file of the case before has to go for the missing-file
    // case.
    if (c.content) {
      box.write("/etc/halvo/ncpu", c.content);
    } else {
      ::unlink(box.host("/etc/halvo/ncpu").c_str());
    }
    RunResult r = run([] {
      wlinit::HalvoWhlistInitProc proc;
      int read = wlinit::HalvoWhlistInitProc::read_ncpu();
      // No inputs were collected, so this counts the workers started for an empty queue.
      int rc = proc.run_scanThreads();
      std::printf("%d %zu", read, proc.worker_handles());
      return rc;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(c.read) + " " + std::to_string(c.workers));
  }
}

// The prefix is matched, with case, against the path below the temp directory and not the file
// name: scan_dir/entry is taken, sub/scan_0005 is not.
TEST_F(ScanWorkers, QueueTakesScanInputsAndIsWorkedFromItsEnd) {
  for (const char* f : {"scan_0001", "scan_0002", "scan_b", "Scan_0003", "xscan_0004",
                        "sub/scan_0005", "scan_dir/entry", "list_scan_0006"}) {
    box.write(std::string(kTmp) + "/" + f, "");
  }
  RunResult r = run([] {
    wlinit::HalvoWhlistInitProc proc;
    if (proc.collect_scanFiles() != 0) return 1;
    std::string path;
    while (proc.pop_scanFile(path) == 1) std::printf("%s\n", path.c_str());
    // One more pop on the drained queue must return 0, which becomes the exit status.
    return proc.pop_scanFile(path);
  });
  EXPECT_EQ(r.status, 0);
  // The listing's order, taken from the end. The listing descends into directories, so an entry
  // below a directory named scan_... has the prefix too.
  EXPECT_EQ(r.out,
            "/etc/halvo/tmp/scan_dir/entry\n/etc/halvo/tmp/scan_b\n/etc/halvo/tmp/scan_0002\n"
            "/etc/halvo/tmp/scan_0001\n");

  std::filesystem::remove_all(box.host(kTmp));
  // The failure value -1 is negated, giving exit status 1.
  r = run([] { return -wlinit::HalvoWhlistInitProc().collect_scanFiles(); });
  EXPECT_EQ(r.status, 1) << "no temp directory";
}

// One worker takes the inputs last to first, pausing after each: the lists are written in the
// order c, b, a.
TEST_F(ScanWorkers, OneWorkerProcessesTheQueueLastFirst) {
  box.write("/etc/halvo/ncpu", "1\n");
  for (const char* n : {"a", "b", "c"}) {
    write_script(box, std::string("/opt/") + n);
    box.write(std::string(kTmp) + "/scan_000" + n, std::string("/opt/") + n + "\n");
  }
  RunResult r = run(scan);
  ASSERT_EQ(r.status, 0);
  auto mtime = [this](const char* n) {
    struct stat st {};
    ::stat(box.host(std::string(kTmp) + "/list_scan_000" + n).c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  };
  // A missing file leaves `st` zeroed and its time 0, which would pass the "earlier than" check
  // below; this rules that out for c.
  EXPECT_GT(mtime("c"), 0);
  EXPECT_LT(mtime("c"), mtime("b"));
  EXPECT_LT(mtime("b"), mtime("a"));
}

TEST_F(ScanWorkers, ScanListsAreNamedAfterTheirInputs) {
  for (const char* n : {"a", "b", "c"}) write_script(box, std::string("/opt/") + n);
  write_program(box, "/opt/prog");
  box.write("/opt/text", "text\n");
  box.symlink("/opt/a", "/opt/link");
  // Covers a blank line, a file that is neither script nor program, a symbolic link, and a last
  // line without a newline, which still counts.
  box.write("/etc/halvo/tmp/scan_0001", "/opt/a\n\n/opt/b\n/opt/text\n/opt/link\n/opt/c");
  box.write("/etc/halvo/tmp/scan_12", "/opt/prog\n");
  box.write("/etc/halvo/tmp/scan_00001234567", "/opt/b\n");
  box.write("/etc/halvo/tmp/scan_0002", "/opt/link\n/opt/text\n/opt/missing\n");
  box.write("/etc/halvo/tmp/Scan_0003", "/opt/a\n");
  RunResult r = run(scan);
  ASSERT_EQ(r.status, 0);
  // Rows come in the reverse order of the input lines: c, b, a.
  EXPECT_EQ(box.read("/etc/halvo/tmp/list_scan_0001"),
            digest_of(box, "/opt/c") + " /opt/c script\n" + digest_of(box, "/opt/b") +
                " /opt/b script\n" + digest_of(box, "/opt/a") + " /opt/a script\n");
  EXPECT_EQ(box.read("/etc/halvo/tmp/list_scan_12"),
            digest_of(box, "/opt/prog") + " /opt/prog program\n");
  EXPECT_EQ(box.read("/etc/halvo/tmp/list_scan_00001234567"),
            digest_of(box, "/opt/b") + " /opt/b script\n");
  EXPECT_EQ(entries_below(box, kTmp),
            (std::vector<std::string>{"Scan_0003", "list_scan_00001234567", "list_scan_0001",
                                      "list_scan_12", "scan_00001234567", "scan_0001", "scan_0002",
                                      "scan_12"}))
      << "no list for an input without qualifying files, none for Scan_";
}

TEST_F(ScanWorkers, UnwritableScanListIsReported) {
  write_script(box, "/opt/a");
  write_script(box, "/opt/b");
  box.write("/etc/halvo/tmp/scan_0001", "/opt/a\n");
  box.write("/etc/halvo/tmp/scan_0002", "/opt/b\n");
  // A non-empty directory under the list's name makes the open fail even for root, whom permission
  // bits would not stop.
  box.mkdir("/etc/halvo/tmp/list_scan_0001/in_the_way");
  RunResult r = run(scan);
  // A list that cannot be written does not change the workers' result; only the message tells of
  // it.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err,
              HasSubstr("[halvo_whlist_printf] failed to open /etc/halvo/tmp/list_scan_0001: "));
  EXPECT_TRUE(box.exists("/etc/halvo/tmp/list_scan_0002")) << "the worker goes on";
}

// Many inputs shared by many workers: every input gets its own complete list.
TEST_F(ScanWorkers, ManyWorkersShareTheQueue) {
  box.write("/etc/halvo/ncpu", "8\n");
  constexpr int kInputs = 48;
  for (int i = 0; i < kInputs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d", i);
    std::string input;
    for (int j = 0; j < 4; ++j) {
      std::string file = "/opt/" + std::string(name) + "_" + std::to_string(j);
      write_script(box, file);
      input += file + "\n";
    }
    box.write(std::string(kTmp) + "/scan_" + name, input);
  }
  RunResult r = run(scan);
  ASSERT_EQ(r.status, 0);
  for (int i = 0; i < kInputs; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d", i);
    std::string expected;
    // Counts down because a list reverses its input: _3 comes first, _0 last.
    for (int j = 3; j >= 0; --j) {
      std::string file = "/opt/" + std::string(name) + "_" + std::to_string(j);
      expected += digest_of(box, file) + " " + file + " script\n";
    }
    // The exact comparison catches lost, doubled and misplaced rows alike.
    EXPECT_EQ(box.read(std::string(kTmp) + "/list_scan_" + name), expected) << name;
  }
}

// A name needs exactly list_scan_ and 4 to 10 digits: 123 is too short, 12345678901 too long.
// Hidden directories are not entered.
TEST_F(ScanWorkers, CollectScanListsMatchesNamesSubdirectoriesFirst) {
  for (const char* f : {"list_scan_9999", "list_scan_10000", "List_scan_0001", "list_scan_123",
                        "list_scan_12345678901", "list_scan_1234567890", "list_scan_0001.bak",
                        "xlist_scan_0001", ".list_scan_0002", "b/list_scan_0003",
                        "A/list_scan_0004", "A/deep/list_scan_0005", ".hidden/list_scan_0006"}) {
    box.write(std::string(kTmp) + "/" + f, "");
  }
  box.mkdir("/opt/elsewhere");
  box.write("/opt/elsewhere/list_scan_0007", "");
  // A linked directory is not entered, so list_scan_0007 stays out, while a link to a file counts
  // under its own name, list_scan_0008.
  box.symlink("/opt/elsewhere", "/etc/halvo/tmp/linked");
  box.symlink("/opt/elsewhere/list_scan_0007", "/etc/halvo/tmp/list_scan_0008");
  RunResult r = run([] {
    wlinit::HalvoWhlistInitProc proc;
    QStringList lists;
    proc.collect_scanLists(QStringLiteral("/etc/halvo/tmp"), lists);
    for (const QString& l : lists) std::printf("%s\n", l.toLocal8Bit().constData());
    return 0;
  });
  // Names sort as text, not as numbers, so 10000 and 1234567890 come before 9999.
  EXPECT_EQ(r.out,
            "/etc/halvo/tmp/A/deep/list_scan_0005\n/etc/halvo/tmp/A/list_scan_0004\n"
            "/etc/halvo/tmp/b/list_scan_0003\n/etc/halvo/tmp/list_scan_0008\n"
            "/etc/halvo/tmp/list_scan_10000\n/etc/halvo/tmp/list_scan_1234567890\n"
            "/etc/halvo/tmp/list_scan_9999\n");
}

// Lists load in collection order (so the later of two rows for one path stays), and a list the
// loader cannot open stops the loading.
TEST_F(ScanWorkers, LoadScanListsInOrderAndStopsOnFailure) {
  make_db(box, 0);
  write_script(box, "/opt/x");
  write_script(box, "/opt/y");
  write_script(box, "/opt/z");
  // As text, 10000 sorts before 9999, so the row with h9999 is loaded second and replaces h10000.
  box.write("/etc/halvo/tmp/list_scan_10000", "h10000 /opt/x script\n");
  box.write("/etc/halvo/tmp/list_scan_9999", "h9999 /opt/x script\n");
  box.write("/etc/halvo/tmp/list_scan_0001", "h1 /opt/y script\n");
  RunResult r = run([] { return -wlinit::HalvoWhlistInitProc().load_scanLists(); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db_rows(box, "SELECT path, hash FROM exectl_whlist ORDER BY path"),
            (std::vector<std::string>{"/opt/x|h9999", "/opt/y|h1"}));

  // Loaded by an unprivileged user, list_scan_0002 (root's, 0600) cannot be opened.
  ASSERT_TRUE(db_exec(box, "DELETE FROM exectl_whlist"));
  // Clears the first round's lists, so that the second load meets only the three written below.
  for (const char* f : {"list_scan_10000", "list_scan_9999", "list_scan_0001"}) {
    ::unlink(box.host(std::string(kTmp) + "/" + f).c_str());
  }
  box.write("/etc/halvo/tmp/list_scan_0001", "h1 /opt/x script\n");
  box.write("/etc/halvo/tmp/list_scan_0002", "h2 /opt/y script\n", 0600);
  box.write("/etc/halvo/tmp/list_scan_0003", "h3 /opt/z script\n");
  ::chmod(box.host("/etc/halvo/db").c_str(), 0777);
  ::chmod(box.host(kDb).c_str(), 0666);
  r = run([] {
    // The group goes first, because after setuid the process may no longer change it. Status 9
    // keeps a failure here apart from the loader's 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 9;
    return -wlinit::HalvoWhlistInitProc().load_scanLists();
  });
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[halvo_whlist_init_default] failed to open "
                               "/etc/halvo/tmp/list_scan_0002: Permission denied\n"));
  // The row loaded before the failure stays, and list_scan_0003, after the unreadable list, is
  // never reached.
  EXPECT_THAT(db_rows(box, "SELECT path, hash FROM exectl_whlist"), ElementsAre("/opt/x|h1"));
}

}  // namespace
}  // namespace wltest
