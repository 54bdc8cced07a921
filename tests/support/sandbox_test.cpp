// The harness itself: a program run in the sandbox sees fixtures at real paths, and what it
// writes there (bytes and xattrs) is visible to the test afterwards, never on the machine.
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/require_system.hpp"

namespace testsupport {
namespace {

TEST(Sandbox, ProgramSeesFixturesAndLeavesFilesAndLabels) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  box.write("/etc/halvo/ncpu", "3\n");
  box.write("/usr-like/file", "x");
  RunResult r = box.run({"/bin/sh", "-c",
                         "cat /etc/halvo/ncpu; echo made > /etc/halvo/out; "
                         "setfattr -h -n security.halvo -v none:readonly:unknown /etc/halvo/out; "
                         "echo oops >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "3\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(box.read("/etc/halvo/out"), "made\n");
  EXPECT_EQ(box.label("/etc/halvo/out"), "none:readonly:unknown");
  EXPECT_NE(::access("/etc/halvo/out", F_OK), 0) << "the machine's /etc was touched";
}

TEST(Sandbox, UsrIsReadOnlyAndStdinIsPassed) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  RunResult r = box.run(
      {"/bin/sh", "-c", "touch /usr/halvo-probe 2>/dev/null && echo writable; cat"}, "in\n");
  EXPECT_EQ(r.out, "in\n");
}

TEST(Sandbox, FunctionRunsChrooted) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  box.write("/sys/kernel/security/halvo/status", "1\n");
  RunResult r =
      box.run_fn([] { return ::access("/sys/kernel/security/halvo/status", R_OK) == 0 ? 7 : 1; });
  EXPECT_EQ(r.status, 7);
}

TEST(Sandbox, HungProgramIsKilled) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  RunResult r = box.run({"/bin/sleep", "30"}, {}, 1);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("timed out"), std::string::npos);
}

// What hide_proc hides is empty for the process that hid it and stays whole for everyone else;
// the rest of /proc stays.
TEST(Sandbox, HiddenProcIsEmptyForTheHiderOnly) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  RunResult fds = box.run_fn([] {
    std::string dir = "/proc/" + std::to_string(::getpid()) + "/fd";
    if (::access((dir + "/1").c_str(), F_OK) != 0) return 1;
    if (!hide_proc(dir)) return 124;
    if (::access((dir + "/1").c_str(), F_OK) == 0) return 2;
    return ::access("/proc/self/status", R_OK) == 0 ? 0 : 3;
  });
  EXPECT_EQ(fds.status, 0);
  RunResult all = box.run_fn([] {
    if (::access("/proc/self/status", R_OK) != 0) return 1;
    if (!hide_proc("/proc")) return 124;
    return ::access("/proc/self/status", F_OK) != 0 ? 0 : 2;
  });
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(::access("/proc/self/status", R_OK), 0);
  EXPECT_EQ(box.run_fn([] { return ::access("/proc/self/fd/1", F_OK); }).status, 0);
}

}  // namespace
}  // namespace testsupport
