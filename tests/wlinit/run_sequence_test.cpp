// halvo-wlinit as a whole, run in the sandbox: what each relabel status does to the whitelist
// database, the temp directory and /.exectl, and the database steps' own results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "base/paths.hpp"
#include "tests/support/compressed.hpp"
#include "tests/support/elf.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/whitelist_db.hpp"
#include "tests/support/wlinit_fixture.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace wltest {
namespace {

using ::testing::ElementsAre;
using testsupport::RunResult;

class WlinitRun : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SYSTEM(box); }
  ServiceBox box;
};

// A pending run: scan inputs with several names, a readonly list, a stale objects_list row and
// a stale exectl_whlist row.
void pending_fixture(const ServiceBox& box, int status) {
  ::unlink(box.host(kDb).c_str());
  make_db(box, status);
  ASSERT_TRUE(db_exec(box,
                      "INSERT INTO objects_list(path,hash,type) VALUES('/obj','h','program');"
                      "INSERT INTO exectl_whlist(path,hash,type,exectl) "
                      "VALUES('/old','h','program','unknown');"));
  for (const char* f : {"/opt/app/a", "/opt/app/b", "/opt/app/c", "/opt/app/d", "/opt/app/e",
                        "/opt/app/f", "/opt/app/v", "/opt/app/ro"}) {
    write_script(box, f);
  }
  write_program(box, "/opt/app/prog");
  box.write("/opt/app/text", "plain text\n");
  box.set_label("/opt/app/v", "none:verify:unknown");
  box.set_label("/opt/app/ro", "none:readonly:unknown");
  box.set_label("/opt/app/text", "none:readonly:unknown");
  box.write("/etc/halvo/tmp/scan_0001", "/opt/app/a\n/opt/app/b\n/opt/app/text\n");
  box.write("/etc/halvo/tmp/scan_0002", "/opt/app/c\n/opt/app/prog\n/opt/app/v");
  box.write("/etc/halvo/tmp/scan_12", "/opt/app/d\n");
  box.write("/etc/halvo/tmp/scan_00001234567", "/opt/app/e\n");
  box.write("/etc/halvo/tmp/Scan_0003", "/opt/app/f\n");
  box.write("/usr/share/halvo-utils/data/readonly_list",
            "/opt/app/ro\n/opt/app/v\n/opt/app/text\n");
  box.write("/.exectl", "");
}

struct StatusCase {
  int status;
  bool objects_cleared;
  bool exectl_cleared;
  bool readonly_loaded;
};

class WlinitPendingRun : public WlinitRun, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(WlinitPendingRun, LoadsByStatusAndCleansUp) {
  const StatusCase c = GetParam();
  pending_fixture(box, c.status);
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(db_rows(box, "SELECT path FROM objects_list").size(), c.objects_cleared ? 0u : 1u);
  std::vector<std::string> exectl = db_rows(box, "SELECT path FROM exectl_whlist ORDER BY path");
  std::vector<std::string> expected;
  if (!c.exectl_cleared) expected.push_back("/old");
  // Only list_scan_ and 4 to 10 digits is loaded: d (scan_12), e (11 digits) and f (Scan_)
  // are not; the text file and the readonly list's own files are not in a scan list.
  for (const char* p : {"/opt/app/a", "/opt/app/b", "/opt/app/c", "/opt/app/prog", "/opt/app/v"}) {
    expected.push_back(p);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exectl, expected);
  for (const char* p : {"/opt/app/a", "/opt/app/prog"}) {
    EXPECT_THAT(
        db_rows(box, std::string("SELECT hash, type FROM exectl_whlist WHERE path='") + p + "'"),
        ElementsAre(digest_of(box, p) + (p[9] == 'a' ? "|script" : "|program")));
  }
  // The readonly list comes after the scan lists: its "verify" replaces the scanned row's value.
  EXPECT_THAT(db_rows(box, "SELECT exectl FROM exectl_whlist WHERE path='/opt/app/v'"),
              ElementsAre(c.readonly_loaded ? "verify" : "unknown"));
  // The service loads the readonly list's programs, libraries, scripts and kernel modules only:
  // the text file gets no row although it is marked readonly.
  if (c.readonly_loaded) {
    EXPECT_THAT(db_rows(box, "SELECT path, hash, type, filepro FROM filepro_whlist"),
                ElementsAre("/opt/app/ro|" + digest_of(box, "/opt/app/ro") + "|script|readonly"));
  } else {
    EXPECT_TRUE(db_rows(box, "SELECT path FROM filepro_whlist").empty());
  }

  EXPECT_THAT(relabel(box), ElementsAre("1"));
  EXPECT_TRUE(entries_below(box, "/etc/halvo/tmp").empty());
  EXPECT_FALSE(box.exists("/.exectl"));
  // No bus in this sandbox: the run goes on without the lock.
  EXPECT_EQ(count(r.err, "inhibit faile!\n"), 1) << r.err;
  EXPECT_EQ(count(r.err, "uninhibit success!"), 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Statuses, WlinitPendingRun,
                         ::testing::Values(StatusCase{0, true, false, true},
                                           StatusCase{2, false, true, false},
                                           StatusCase{7, false, false, true}),
                         [](const auto& info) {
                           return "Status" + std::to_string(info.param.status);
                         });

// A status that cannot be set keeps the scan inputs and /.exectl: the next start repeats the
// whole run (status 2 empties exectl_whlist again) and loads every row back.
TEST_F(WlinitRun, FailedStatusUpdateKeepsInputsForTheNextRun) {
  pending_fixture(box, 2);
  ASSERT_TRUE(db_exec(box,
                      "CREATE TRIGGER hold BEFORE UPDATE ON relabel_status "
                      "BEGIN SELECT RAISE(ABORT, 'status held'); END"));
  auto inputs = entries_below(box, "/etc/halvo/tmp");
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, "[update_relabelStatusInDB] HalvoWhlistInitProc:"), 1) << r.err;
  EXPECT_EQ(count(r.err, "update of relabel_status failed: status held\n"), 1) << r.err;
  EXPECT_THAT(relabel(box), ElementsAre("2"));
  EXPECT_TRUE(box.exists("/.exectl"));
  for (const std::string& input : inputs) {
    EXPECT_TRUE(box.exists(std::string(kTmp) + "/" + input)) << input;
  }

  ASSERT_TRUE(db_exec(box, "DROP TRIGGER hold"));
  r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, "update_relabelStatusInDB"), 0) << r.err;
  EXPECT_EQ(db_rows(box, "SELECT path, hash, type, exectl FROM exectl_whlist ORDER BY path"),
            (std::vector<std::string>{
                "/opt/app/a|" + digest_of(box, "/opt/app/a") + "|script|unknown",
                "/opt/app/b|" + digest_of(box, "/opt/app/b") + "|script|unknown",
                "/opt/app/c|" + digest_of(box, "/opt/app/c") + "|script|unknown",
                "/opt/app/prog|" + digest_of(box, "/opt/app/prog") + "|program|unknown",
                "/opt/app/v|" + digest_of(box, "/opt/app/v") + "|script|unknown"}));
  EXPECT_THAT(relabel(box), ElementsAre("1"));
  EXPECT_TRUE(entries_below(box, "/etc/halvo/tmp").empty());
  EXPECT_FALSE(box.exists("/.exectl"));
}

// Puts a scan input in place as a writer of them does: whole, by a rename, under the temp
// directory's lock.
void add_input(const ServiceBox& box, const std::string& name, const std::string& content) {
  util::Fd lock = util::lock_dir(box.host(kTmp));
  ASSERT_TRUE(lock);
  box.write("/etc/halvo/tmp/.incoming", content);
  ASSERT_EQ(::rename(box.host("/etc/halvo/tmp/.incoming").c_str(),
                     box.host(std::string(kTmp) + "/" + name).c_str()),
            0);
}

// Scan inputs that come in while a run scans and loads (held in its first load by a database
// lock) are kept from its clean-up, and another pass of the same start loads them: a new input,
// and one put in place of an input the run had already collected.
TEST_F(WlinitRun, InputsThatComeInDuringARunAreLoadedByIt) {
  write_script(box, "/opt/app/early");
  write_script(box, "/opt/app/late");
  for (const char* late : {"scan_0002", "scan_0001"}) {
    SCOPED_TRACE(late);
    ::unlink(box.host(kDb).c_str());
    make_db(box, 7);
    box.write("/etc/halvo/tmp/scan_0001", "/opt/app/early\n");
    box.write("/.exectl", "");
    testsupport::DbWriteHold hold(box.host(kDb));
    ASSERT_TRUE(hold.held());
    auto service = box.start_wlinit();
    ASSERT_TRUE(wait_until([this] { return box.exists("/etc/halvo/tmp/list_scan_0001"); }));
    add_input(box, late, "/opt/app/late\n");
    hold.release();
    RunResult r = service.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db_rows(box, "SELECT path, hash FROM exectl_whlist ORDER BY path"),
              (std::vector<std::string>{"/opt/app/early|" + digest_of(box, "/opt/app/early"),
                                        "/opt/app/late|" + digest_of(box, "/opt/app/late")}));
    EXPECT_THAT(relabel(box), ElementsAre("1"));
    EXPECT_TRUE(entries_below(box, kTmp).empty());
    EXPECT_FALSE(box.exists("/.exectl"));
    // One lock for the whole start, however many passes.
    EXPECT_EQ(count(r.err, "inhibit faile!\n"), 1) << r.err;
  }
}

// A pass that emptied a table (status 0: objects_list, 2: exectl_whlist) and ends with inputs
// that came in meanwhile leaves them to another pass that only loads them: neither the rows the
// first pass loaded nor the rows written into the emptied table since are lost.
TEST_F(WlinitRun, ALaterPassAfterARebuildOnlyLoadsWhatCameIn) {
  // One worker, which pauses after each input: the first pass scans for a while after its first
  // scan list appears, and its table was emptied before.
  constexpr int kInputs = 32;
  box.write("/etc/halvo/ncpu", "1\n");
  std::vector<std::string> loaded;
  for (int i = 0; i < kInputs; ++i) {
    loaded.push_back("/opt/app/f" + std::to_string(i));
    write_script(box, loaded.back());
  }
  write_script(box, "/opt/app/late");
  struct Case {
    int status;
    std::vector<std::string> objects;  // after the start
    bool old_exectl_kept;
  };
  for (const Case& c : {Case{0, {"/obj-new"}, true}, Case{2, {"/obj-new", "/obj-old"}, false}}) {
    SCOPED_TRACE(c.status);
    ::unlink(box.host(kDb).c_str());
    make_db(box, c.status);
    ASSERT_TRUE(db_exec(box,
                        "INSERT INTO objects_list(path,hash,type) VALUES('/obj-old','h','program');"
                        "INSERT INTO exectl_whlist(path,hash,type,exectl) "
                        "VALUES('/old','h','program','unknown');"));
    for (int i = 0; i < kInputs; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/etc/halvo/tmp/scan_%04d", i + 1);
      box.write(name, loaded[static_cast<size_t>(i)] + "\n");
    }
    box.write("/.exectl", "");
    auto service = box.start_wlinit();
    char first[48];
    std::snprintf(first, sizeof first, "/etc/halvo/tmp/list_scan_%04d", kInputs);
    ASSERT_TRUE(wait_until([&] { return box.exists(first); }));
    {
      // The pass cannot end while the lock is held: an input comes in, and a row is written into
      // the emptied table, as the module writes them.
      util::Fd lock = util::lock_dir(box.host(kTmp));
      ASSERT_TRUE(lock);
      box.write("/etc/halvo/tmp/.incoming", "/opt/app/late\n");
      ASSERT_EQ(::rename(box.host("/etc/halvo/tmp/.incoming").c_str(),
                         box.host("/etc/halvo/tmp/scan_0100").c_str()),
                0);
      EXPECT_TRUE(wait_until([this] {
        return db_exec(box,
                       "INSERT INTO objects_list(path,hash,type) VALUES('/obj-new','h','program')");
      }));
    }
    RunResult r = service.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db_rows(box, "SELECT path FROM objects_list ORDER BY path"), c.objects);
    std::vector<std::string> exectl = loaded;
    exectl.push_back("/opt/app/late");
    if (c.old_exectl_kept) exectl.push_back("/old");
    std::sort(exectl.begin(), exectl.end());
    EXPECT_EQ(db_rows(box, "SELECT path FROM exectl_whlist ORDER BY path"), exectl);
    EXPECT_THAT(relabel(box), ElementsAre("1"));
    EXPECT_TRUE(entries_below(box, kTmp).empty());
    EXPECT_FALSE(box.exists("/.exectl"));
  }
}

// While inputs keep coming in, a start of the service goes again base::kServicePasses times at
// most. The inputs that came in during the last pass stay, with the status left pending (7) and
// /.exectl kept, and the next start loads them.
TEST_F(WlinitRun, PassesAreBoundedAndTheNextStartLoadsWhatCameInLast) {
  // One worker, many inputs a batch: after the first scan list of a batch appears, the worker
  // still pauses after each of the others, and the next batch comes in meanwhile.
  constexpr int kBatch = 16;
  constexpr int kBatches = base::kServicePasses + 3;
  box.write("/etc/halvo/ncpu", "1\n");
  make_db(box, 7);
  box.write("/.exectl", "");
  auto input = [](int batch, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "scan_%04d", batch * kBatch + i + 1);
    return std::string(name);
  };
  auto file = [](int batch, int i) {
    return "/opt/batch" + std::to_string(batch) + "/f" + std::to_string(i);
  };
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) write_script(box, file(b, i));
  }
  auto write_batch = [&](int b) {
    for (int i = 0; i < kBatch; ++i) add_input(box, input(b, i), file(b, i) + "\n");
  };
  auto rows_of = [&](int batches) {
    std::vector<std::string> paths;
    for (int b = 0; b < batches; ++b) {
      for (int i = 0; i < kBatch; ++i) paths.push_back(file(b, i));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  write_batch(0);
  auto service = box.start_wlinit();
  auto ended = [&service] {
    return service.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // The worker takes the batch's last input first.
  int batch = 0;
  while (batch + 1 < kBatches && wait_until([&] {
           return ended() || box.exists("/etc/halvo/tmp/list_" + input(batch, kBatch - 1));
         }) &&
         !ended()) {
    write_batch(++batch);
  }
  RunResult r = service.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(batch, base::kServicePasses);
  std::vector<std::string> waiting;
  for (int i = 0; i < kBatch; ++i) waiting.push_back(input(batch, i));
  EXPECT_EQ(entries_below(box, kTmp), waiting);
  EXPECT_THAT(relabel(box), ElementsAre("7"));
  EXPECT_TRUE(box.exists("/.exectl"));
  EXPECT_EQ(db_rows(box, "SELECT path FROM exectl_whlist ORDER BY path"), rows_of(batch));

  r = box.run_wlinit();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db_rows(box, "SELECT path FROM exectl_whlist ORDER BY path"), rows_of(batch + 1));
  EXPECT_THAT(relabel(box), ElementsAre("1"));
  EXPECT_TRUE(entries_below(box, kTmp).empty());
  EXPECT_FALSE(box.exists("/.exectl"));
}

// --help and --version only print; any other argument is refused. In every case the pending
// run does not start.
TEST_F(WlinitRun, ArgumentsNeverStartTheRun) {
  pending_fixture(box, 0);
  const std::string program = testsupport::program("halvo-wlinit");
  const std::string usage = box.run({program, "--help"}).out;
  ASSERT_EQ(usage.rfind("Usage: halvo-wlinit [--help | --version]\n", 0), 0u) << usage;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, std::string("halvo-wlinit ") + HALVO_VERSION + "\n", ""},
      {{"-h"}, 1, "", usage},
      {{"--run"}, 1, "", usage},
      {{""}, 1, "", usage},
      {{"--help", "--version"}, 1, "", usage},
      {{"--version", "x"}, 1, "", usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = box.run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(relabel(box), ElementsAre("0"));
    EXPECT_EQ(db_rows(box, "SELECT path FROM objects_list").size(), 1u);
    EXPECT_TRUE(box.exists("/etc/halvo/tmp/scan_0001"));
    EXPECT_FALSE(box.exists("/etc/halvo/tmp/list_scan_0001"));
    EXPECT_TRUE(box.exists("/.exectl"));
  }
}

// Status 1 with the files of a run left means a run was stopped after it set the status: a start
// finishes that clean-up under the temp directory's lock, and does nothing else (no table
// cleared, no list loaded, /etc/halvo/ncpu not read). With nothing left it touches nothing.
TEST_F(WlinitRun, StatusOneOnlyFinishesAStoppedRunsCleanUp) {
  pending_fixture(box, 1);
  box.write("/etc/halvo/tmp/list_scan_0001", "0000 /opt/app/a script\n");
  box.write("/etc/halvo/tmp/.kept", "");
  // Reading /etc/halvo/ncpu would block on this FIFO until the test's timeout.
  ASSERT_EQ(::mkfifo(box.host("/etc/halvo/ncpu").c_str(), 0644), 0);
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err,
                  "relabel_status is 1 but the files of a run are left: finishing its "
                  "clean-up\n"),
            1)
      << r.err;
  EXPECT_EQ(entries_below(box, "/etc/halvo/tmp"), std::vector<std::string>{".kept"});
  EXPECT_FALSE(box.exists("/.exectl"));
  EXPECT_EQ(db_rows(box, "SELECT path FROM exectl_whlist"), std::vector<std::string>{"/old"});
  EXPECT_EQ(db_rows(box, "SELECT path FROM objects_list").size(), 1u);
  EXPECT_THAT(relabel(box), ElementsAre("1"));

  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "the marker alone" : "nothing left");
    if (marker) box.write("/.exectl", "");
    r = box.run_wlinit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.err, "finishing its clean-up"), marker ? 1 : 0) << r.err;
    EXPECT_EQ(entries_below(box, "/etc/halvo/tmp"), std::vector<std::string>{".kept"});
    EXPECT_FALSE(box.exists("/.exectl"));
  }
  // Without the directory of scan inputs, the marker left goes all the same.
  std::filesystem::remove_all(box.host("/etc/halvo/tmp"));
  box.write("/.exectl", "");
  r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, "finishing its clean-up"), 1) << r.err;
  EXPECT_FALSE(box.exists("/.exectl"));
}

TEST_F(WlinitRun, UnreadableStatusLogsOnceAndStops) {
  for (bool with_db : {true, false}) {
    SCOPED_TRACE(with_db ? "empty relabel_status" : "no database");
    if (with_db) {
      pending_fixture(box, 0);
      ASSERT_TRUE(db_exec(box, "DELETE FROM relabel_status"));
    } else {
      ::unlink(box.host(kDb).c_str());
    }
    box.write("/etc/halvo/tmp/scan_0001", "/opt/app/a\n");
    box.write("/.exectl", "");
    RunResult r = box.run_wlinit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[run_halvoWhlistInit] HalvoWhlistInitProc:553: get_relabelStatus failed, "
              "relabel_status=-1\n");
    EXPECT_TRUE(box.exists("/etc/halvo/tmp/scan_0001"));
    EXPECT_FALSE(box.exists("/etc/halvo/tmp/list_scan_0001"));
    EXPECT_TRUE(box.exists("/.exectl"));
  }
  EXPECT_FALSE(box.exists(kDb)) << "the service must never create the database";
}

TEST_F(WlinitRun, DisabledModuleSaysSoAndTouchesNothing) {
  for (bool status_file : {true, false}) {
    SCOPED_TRACE(status_file ? "status 0" : "no status file");
    if (status_file) {
      box.write("/sys/kernel/security/halvo/status", "0\n");
    } else {
      ::unlink(box.host("/sys/kernel/security/halvo/status").c_str());
    }
    pending_fixture(box, 0);
    RunResult r = box.run_wlinit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Halvo is disabled\n");
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(relabel(box), ElementsAre("0"));
    EXPECT_EQ(db_rows(box, "SELECT path FROM objects_list").size(), 1u);
    EXPECT_TRUE(box.exists("/etc/halvo/tmp/scan_0001"));
    EXPECT_TRUE(box.exists("/.exectl"));
  }
}

// Only 0 means disabled: an error value of the status query lets the run go on.
TEST_F(WlinitRun, NegativeModuleStatusCountsAsEnabled) {
  box.write("/sys/kernel/security/halvo/status", "-5\n");
  make_db(box, 0);
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("disabled")));
  EXPECT_THAT(relabel(box), ElementsAre("1"));
}

// A package's or DKMS's modules as the kernel loads them, compressed: the service's scan gives
// each a row of the kernel modules' table over the bytes as stored; a module's name on other
// content gets none.
TEST_F(WlinitRun, CompressedKernelModulesOfAScanInputGetRows) {
  make_db(box, 7);
  const std::string module = testsupport::elf_file(ET_REL);
  const std::string dir = "/lib/modules/6.12.0-1-amd64/updates/dkms";
  std::string input;
  std::vector<std::string> expected;
  for (const testsupport::ModuleCompression& form : testsupport::kModuleCompressions) {
    auto bytes = testsupport::compressed(form.tool, module);
    if (!bytes) GTEST_SKIP() << "needs " << form.tool;
    std::string path = "/opt" + dir + "/m" + form.suffix;
    box.write(path, *bytes);
    input += path + "\n";
    expected.push_back(path + "|" + digest_of(box, path) + "|kmodule");
  }
  box.write("/opt" + dir + "/wrong.ko.zst", *testsupport::compressed("xz", module));
  box.write("/opt" + dir + "/plain.ko.gz", module);
  input += "/opt" + dir + "/wrong.ko.zst\n/opt" + dir + "/plain.ko.gz\n";
  box.write("/etc/halvo/tmp/scan_0001", input);
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0) << r.err;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(db_rows(box, "SELECT path, hash, type FROM kmodpro_whlist ORDER BY path"), expected);
  EXPECT_TRUE(db_rows(box, "SELECT path FROM exectl_whlist").empty());
  EXPECT_THAT(relabel(box), ElementsAre("1"));
}

TEST_F(WlinitRun, StatusIsSetEvenWhenNothingLoads) {
  make_db(box, 5);
  box.write("/etc/halvo/tmp/scan_0001", "/nonexistent\n");
  box.write("/etc/halvo/tmp/list_scan_0002", "malformed\n\n");
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      count(r.err, "[halvo_whlist_init_default] skip malformed line: expected 3 fields, got 1\n"),
      2)
      << r.err;
  EXPECT_NE(r.err.find("[halvo_whlist_init_special_list] failed to open "
                       "/usr/share/halvo-utils/data/readonly_list: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_THAT(relabel(box), ElementsAre("1"));
  EXPECT_TRUE(entries_below(box, "/etc/halvo/tmp").empty());
  EXPECT_FALSE(box.exists("/.exectl"));
}

// The service's diagnostics are written to standard error whatever the framework's logging
// rules say, set system-wide or in the environment.
TEST_F(WlinitRun, DiagnosticsAreNotSilencedByLoggingRules) {
  for (bool system_wide : {true, false}) {
    make_db(box, 5);
    box.write("/etc/halvo/tmp/list_scan_0002", "malformed\n");
    if (system_wide) box.write("/etc/xdg/QtProject/qtlogging.ini", "[Rules]\n*.debug=false\n");
    RunResult r = box.run_fn([system_wide] {
      if (!system_wide) ::setenv("QT_LOGGING_RULES", "*.debug=false", 1);
      const std::string wlinit = testsupport::program("halvo-wlinit");
      ::execl(wlinit.c_str(), wlinit.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        count(r.err, "[halvo_whlist_init_default] skip malformed line: expected 3 fields, got 1\n"),
        1)
        << r.err;
    EXPECT_NE(r.err.find("[halvo_whlist_init_special_list] failed to open "
                         "/usr/share/halvo-utils/data/readonly_list: No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_THAT(relabel(box), ElementsAre("1"));
    ::unlink(box.host("/etc/xdg/QtProject/qtlogging.ini").c_str());
    ::unlink(box.host(kDb).c_str());
  }
}

// Clean-up: files and links to files go at every depth; hidden names, directories, links to
// directories, dangling links and special files stay, and so do the targets of links.
TEST_F(WlinitRun, CleanUpRemovesOnlyVisibleFilesAndLinks) {
  make_db(box, 7);
  box.write("/opt/keep", "target\n");
  box.mkdir("/opt/dir");
  box.write("/opt/dir/inside", "x");
  const char* removed[] = {"/etc/halvo/tmp/A_file", "/etc/halvo/tmp/b_file",
                           "/etc/halvo/tmp/sub/file", "/etc/halvo/tmp/sub/deeper/file"};
  for (const char* f : removed) box.write(f, "x");
  box.symlink("/opt/keep", "/etc/halvo/tmp/link_to_file");
  box.symlink("/opt/dir", "/etc/halvo/tmp/link_to_dir");
  box.symlink("/opt/missing", "/etc/halvo/tmp/dangling");
  box.write("/etc/halvo/tmp/.hidden", "x");
  box.write("/etc/halvo/tmp/sub/.hidden", "x");
  box.write("/etc/halvo/tmp/.hiddendir/file", "x");
  ASSERT_EQ(::mkfifo(box.host("/etc/halvo/tmp/fifo").c_str(), 0644), 0);
  box.write("/.exectl", "");

  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(entries_below(box, "/etc/halvo/tmp"),
            (std::vector<std::string>{".hidden", ".hiddendir/file", "dangling", "fifo",
                                      "link_to_dir", "sub/.hidden"}));
  EXPECT_TRUE(box.exists("/etc/halvo/tmp/sub/deeper"));
  EXPECT_EQ(box.read("/opt/keep"), "target\n");
  EXPECT_EQ(box.read("/opt/dir/inside"), "x");
  EXPECT_FALSE(box.exists("/.exectl"));
}

// A file that cannot be removed (a mount point) fails remove_dirFiles but not the others.
TEST_F(WlinitRun, RemoveDirFilesGoesOnAfterAFailure) {
  box.write("/etc/halvo/tmp/a_first", "x");
  box.write("/etc/halvo/tmp/z_last", "x");
  box.write("/etc/halvo/tmp/sub/file", "x");
  testsupport::TempDir host;
  testsupport::write_file(host / "pinned", "x");
  box.bind(host / "pinned", "/etc/halvo/tmp/busy");
  RunResult r = box.run_fn([] {
    wlinit::HalvoWhlistInitProc proc;
    bool all = proc.remove_dirFiles(QStringLiteral("/etc/halvo/tmp"));
    bool sub_only = proc.remove_dirFiles(QStringLiteral("/etc/halvo/tmp/sub"));
    return (all ? 1 : 0) + (sub_only ? 2 : 0);
  });
  // The first call fails on the mount point; the second finds sub/ already emptied.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(entries_below(box, "/etc/halvo/tmp"), std::vector<std::string>{"busy"});
  ::umount2(box.host("/etc/halvo/tmp/busy").c_str(), MNT_DETACH);
}

TEST_F(WlinitRun, CleanTmpFilesReportsTheMarker) {
  box.write("/etc/halvo/tmp/x", "x");
  RunResult r = box.run_fn([] { return -wlinit::HalvoWhlistInitProc().clean_tmpFiles(); });
  EXPECT_EQ(r.status, 1) << "no /.exectl";
  EXPECT_FALSE(box.exists("/etc/halvo/tmp/x"));
  box.write("/.exectl", "");
  r = box.run_fn([] { return -wlinit::HalvoWhlistInitProc().clean_tmpFiles(); });
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(box.exists("/.exectl"));
}

TEST_F(WlinitRun, ClearTableInDbEmptiesOneTable) {
  make_db(box, 0);
  const std::string rows =
      "INSERT INTO objects_list(path) VALUES('/o');"
      "INSERT INTO exectl_whlist(path,hash,type) VALUES('/e','h','program');";
  for (int mode : {0, 2, 1}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(db_exec(box, "DELETE FROM objects_list; DELETE FROM exectl_whlist;" + rows));
    RunResult r =
        box.run_fn([mode] { return -wlinit::HalvoWhlistInitProc().clear_tableInDB(mode); });
    EXPECT_EQ(r.status, mode == 1 ? 1 : 0);
    EXPECT_EQ(db_rows(box, "SELECT path FROM objects_list").size(), mode == 0 ? 0u : 1u);
    EXPECT_EQ(db_rows(box, "SELECT path FROM exectl_whlist").size(), mode == 2 ? 0u : 1u);
  }
  ::unlink(box.host(kDb).c_str());
  EXPECT_EQ(box.run_fn([] { return -wlinit::HalvoWhlistInitProc().clear_tableInDB(0); }).status, 1);
}

TEST_F(WlinitRun, UpdateRelabelStatusFailures) {
  auto update = [this] {
    return box.run_fn([] { return -wlinit::HalvoWhlistInitProc().update_relabelStatusInDB(); });
  };
  RunResult r = update();
  EXPECT_EQ(r.status, 1) << "no database";

  // A status that can be read but not written.
  make_db(box, 0);
  ASSERT_TRUE(db_exec(
      box, "DROP TABLE relabel_status; CREATE VIEW relabel_status AS SELECT 7 AS relabel;"));
  r = update();
  EXPECT_EQ(r.status, 3) << r.err;

  ASSERT_TRUE(db_exec(box,
                      "DROP VIEW relabel_status; CREATE TABLE relabel_status(relabel);"
                      "INSERT INTO relabel_status VALUES(0), (4);"));
  r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(relabel(box), ElementsAre("1", "1"));
}

// A file that is no database opens but cannot begin a transaction: logged with SQLite's text.
TEST_F(WlinitRun, UpdateRelabelStatusLogsTheBeginFailure) {
  box.write(kDb, std::string(4096, 'x'));
  RunResult r =
      box.run_fn([] { return -wlinit::HalvoWhlistInitProc().update_relabelStatusInDB(); });
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "[update_relabelStatusInDB] HalvoWhlistInitProc:882: file is not a databasen\n");
  EXPECT_EQ(box.read(kDb), std::string(4096, 'x'));
}

// A commit that fails (here the disk is full when the write-ahead log is written) is rolled
// back, logged and reported, not passed off as success.
TEST_F(WlinitRun, UpdateRelabelStatusReportsAFailedCommit) {
  make_db(box, 0);
  ASSERT_TRUE(db_exec(box, "PRAGMA journal_mode=WAL"));
  auto image = testsupport::read_file(box.host(kDb));
  ASSERT_TRUE(image);
  testsupport::SmallTmpfs db_fs(box.host("/etc/halvo/db"), "1m");
  ASSERT_TRUE(db_fs.mounted());
  box.write(kDb, *image);
  // Fill the file system, then free room for the shared-memory index (32 KiB) and one page
  // but not for the log's header and first frame (two pages).
  const std::string filler = testsupport::fill_file_system(box.host("/etc/halvo/db"));
  ASSERT_EQ(::truncate(filler.c_str(), std::filesystem::file_size(filler) - 9 * 4096), 0);
  RunResult r =
      box.run_fn([] { return -wlinit::HalvoWhlistInitProc().update_relabelStatusInDB(); });
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err.rfind("[update_relabelStatusInDB] HalvoWhlistInitProc:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("sqlite_commit failed: "), std::string::npos) << r.err;
  ::unlink(filler.c_str());
  EXPECT_THAT(relabel(box), ElementsAre("0"));
}

}  // namespace
}  // namespace wltest
