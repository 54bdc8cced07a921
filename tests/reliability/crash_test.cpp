// A writer killed with SIGKILL while it replaces the policy file or a scan list leaves the old
// file or the whole new one, never a part: at many moments spread over the whole operation,
// and at each step of the replacement (first write of the temporary file, its mode, its sync,
// the rename, the sync of the directory). The next run of the writer leaves no temporary file.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "devctl/policy_file.hpp"
#include "tests/reliability/kill_points.hpp"
#include "tests/support/init_system.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "util/atomic_file.hpp"
#include "whitelist/scan_list.hpp"

namespace testsupport {
namespace {

using devctl::testing::device_node;
using devctl::testing::device_request;
using devctl::testing::policy;

constexpr int kSweep = 120;

// A step of the replacement and the file a kill there must leave.
struct KillPoint {
  const char* step;
  std::initializer_list<long> calls;
  int nth;
  bool new_file;
};

const KillPoint kKillPoints[] = {
    {"first write of the temporary file", {SYS_write}, 1, false},
    {"mode of the temporary file", {SYS_fchmod}, 1, false},
    {"sync of the temporary file", {SYS_fsync}, 1, false},
    {"rename", {SYS_rename, SYS_renameat, SYS_renameat2}, 1, false},
    {"sync of the directory", {SYS_fsync}, 2, true},
};

class PolicyCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Large enough that writing it out takes a while.
    std::string nodes;
    for (int i = 0; i < 3000; ++i) {
      nodes += device_node(std::to_string(i), "171", "SN" + std::to_string(i), "Disk", "1", "1");
    }
    old_ = policy(nodes);
    new_ = policy(nodes + device_node("99999", "1", "NEW", "Maker_Disk", "1", "1"));
  }

  void add() const {
    devctl::devctl_perm_request req = device_request(99999, 1, "NEW");
    std::ignore = devctl::devctl_xml_add_perm(&req, path_);
  }

  TempDir dir_;
  std::string path_ = dir_ / "devctl.xml";
  std::string old_, new_;
};

TEST_F(PolicyCrash, KilledAnywhereLeavesTheOldOrTheWholeNewFile) {
  write_file(path_, old_);
  add();
  ASSERT_EQ(read_file(path_), new_) << "the operation itself does not give the expected file";

  write_file(path_, old_);
  auto duration = time_in_child([&] { add(); });
  int killed = 0, old_kept = 0, new_found = 0, mid_write = 0;
  auto kill_at = [&](std::chrono::nanoseconds delay, int i) {
    write_file(path_, old_);
    killed += run_and_kill([&] { add(); }, delay);
    auto now = read_file(path_);
    ASSERT_TRUE(now == old_ || now == new_)
        << "kill " << i << " left a policy file of " << (now ? now->size() : 0) << " bytes";
    old_kept += now == old_;
    new_found += now == new_;
    // A kill leaves at most a hidden temporary file, which no reader of the policy takes and
    // the next run removes.
    for (const std::string& name : other_entries(dir_.path(), "devctl.xml")) {
      ++mid_write;
      ASSERT_TRUE(util::is_atomic_temporary_name(name)) << name;
    }
  };
  // Up to twice the time the operation took: the last kills come after it ended.
  for (int i = 0; i < kSweep; ++i) {
    kill_at(duration * 2 * i / kSweep, i);
    if (HasFatalFailure()) return;
  }
  // On a busy machine the operation can run longer than when it was timed: the sweep reaches
  // further until a kill came after the end.
  for (auto reach = duration * 4; new_found == 0 && reach <= duration * 128; reach *= 2) {
    for (int i = 0; i < kSweep / 4; ++i) {
      kill_at(reach / 2 + reach / 2 * i / (kSweep / 4), kSweep + i);
      if (HasFatalFailure()) return;
    }
  }
  write_file(path_, old_);
  add();
  EXPECT_EQ(read_file(path_), new_);
  EXPECT_EQ(other_entries(dir_.path(), "devctl.xml"), std::vector<std::string>{});
  EXPECT_GT(killed, 0);
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_found, 0);
  RecordProperty("kills", killed);
  RecordProperty("old_kept", old_kept);
  RecordProperty("new_found", new_found);
  RecordProperty("kills_while_writing", mid_write);
}

TEST_F(PolicyCrash, KilledAtEachStepOfTheReplacement) {
  if (!syscall_kills_supported()) GTEST_SKIP() << "needs seccomp on x86-64";
  for (const KillPoint& point : kKillPoints) {
    SCOPED_TRACE(point.step);
    write_file(path_, old_);
    pid_t pid = ::fork();
    if (pid == 0) {
      kill_at_syscall(point.calls, point.nth);
      add();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_EQ(read_file(path_), point.new_file ? new_ : old_);
    // The next run completes the change and removes what the killed one left.
    write_file(path_, old_);
    add();
    EXPECT_EQ(read_file(path_), new_);
    EXPECT_EQ(other_entries(dir_.path(), "devctl.xml"), std::vector<std::string>{});
  }
}

// Scan lists, written by halvo-init --scan INPUT -o DIR and by the service's workers.
class ScanListCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(sys_);
    // Long paths make a large list, so that writing it takes a good part of the run.
    std::string deep = "/opt/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                       std::string(200, 'c') + "/";
    std::string input;
    for (int i = 0; i < 1500; ++i) {
      std::string path = deep + "p" + std::to_string(i);
      sys_.put_script(path);
      input += path + "\n";
    }
    sys_.write("/tmp/in", input);
    sys_.mkdir("/out");
    sys_.write("/out/list_in", old_);
    RunResult r = sys_.init({"--scan", "/tmp/in", "-o", "/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    new_ = *sys_.read("/out/list_in");
    ASSERT_GT(new_.size(), 1000000u);
    sys_.write("/out/list_in", old_);
  }

  // Checks the list after a kill and puts the old one back.
  void check_and_reset(int i) {
    auto now = sys_.read("/out/list_in");
    ASSERT_TRUE(now == old_ || now == new_)
        << "kill " << i << " left a list of " << (now ? now->size() : 0) << " bytes";
    new_seen_ += now == new_;
    for (const std::string& name : other_entries(sys_.host("/out"), "list_in")) {
      ++mid_write_;
      // The service loads only files named list_scan_<digits>; the hidden temporary file is
      // never one of them, and the next run removes it.
      ASSERT_TRUE(util::is_atomic_temporary_name(name)) << name;
    }
    sys_.write("/out/list_in", old_);
  }

  // A run after the kills writes the whole new list and leaves no temporary file.
  void check_next_run() {
    RunResult r = sys_.init({"--scan", "/tmp/in", "-o", "/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sys_.read("/out/list_in"), new_);
    EXPECT_EQ(other_entries(sys_.host("/out"), "list_in"), std::vector<std::string>{});
    sys_.write("/out/list_in", old_);
  }

  InitSystem sys_;
  std::string old_ = "0000 /old/list program\n";
  std::string new_;
  int new_seen_ = 0;
  int mid_write_ = 0;  // kills that left the temporary file: the writer was writing
};

TEST_F(ScanListCrash, KilledHalvoInitLeavesTheOldOrTheWholeNewList) {
  const std::string init = program("halvo-init");
  // Runs halvo-init --scan in the sandbox and kills it `delay` after its start; the result is
  // 1 when the kill ended it.
  auto scan_killed_after = [&](std::chrono::nanoseconds delay) {
    return sys_
        .run_fn([&] {
          bool killed = run_and_kill(
              [&] {
                ::execl(init.c_str(), init.c_str(), "--scan", "/tmp/in", "-o", "/out", nullptr);
                ::_exit(127);
              },
              delay);
          return killed ? 1 : 0;
        })
        .status;
  };
  // The whole run as seen from outside the sandbox, its setup included: the sweep covers it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(sys_.init({"--scan", "/tmp/in", "-o", "/out"}).status, 0);
  auto full = std::chrono::steady_clock::now() - start;
  sys_.write("/out/list_in", old_);
  int killed = 0;
  // The latest kill that left the old list and the earliest that found the new one: the list
  // was written between them.
  std::chrono::nanoseconds last_old{0}, first_new = std::chrono::nanoseconds::max();
  auto kill_at = [&](std::chrono::nanoseconds delay, int i) {
    killed += scan_killed_after(delay) == 1;
    int was_new = new_seen_;
    check_and_reset(i);
    if (new_seen_ > was_new) {
      first_new = std::min(first_new, delay);
    } else if (delay < first_new) {
      last_old = std::max(last_old, delay);
    }
  };
  for (int i = 0; i < kSweep; ++i) {
    kill_at(full * 3 / 2 * i / kSweep, i);
    if (HasFatalFailure()) return;
  }
  // On a busy machine a run can take longer than the timed one: the sweep reaches further
  // until a kill came after the end.
  for (auto reach = full * 3; new_seen_ == 0 && reach <= full * 48; reach *= 2) {
    for (int i = 0; i < kSweep / 4; ++i) {
      kill_at(reach / 2 + reach / 2 * i / (kSweep / 4), kSweep + i);
      if (HasFatalFailure()) return;
    }
  }
  if (new_seen_ == 0) first_new = last_old;
  // A second sweep, dense, over the moments the list was being written.
  for (int i = 0; i < kSweep / 2; ++i) {
    kill_at(last_old + (first_new - last_old) * i / (kSweep / 2), kSweep + i);
    if (HasFatalFailure()) return;
  }
  check_next_run();
  EXPECT_GT(killed, 0);
  EXPECT_GT(new_seen_, 0);
  RecordProperty("kills", killed);
  RecordProperty("kills_while_writing", mid_write_);
}

TEST_F(ScanListCrash, KilledAtEachStepOfTheReplacement) {
  if (!syscall_kills_supported()) GTEST_SKIP() << "needs seccomp on x86-64";
  for (const KillPoint& point : kKillPoints) {
    SCOPED_TRACE(point.step);
    RunResult r = sys_.run_fn([&] {
      kill_at_syscall(point.calls, point.nth);
      whitelist::halvo_whlist_printf(whitelist::LoadOptions::for_halvo_init(""), "/tmp/in",
                                     "/out/list_in");
      return 0;
    });
    EXPECT_EQ(r.status, -1) << "the writer was not killed";
    EXPECT_EQ(sys_.read("/out/list_in"), point.new_file ? new_ : old_);
    check_and_reset(0);
    check_next_run();
  }
}

}  // namespace
}  // namespace testsupport
