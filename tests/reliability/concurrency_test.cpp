// Two programs at work on the same files: halvo-init waits for another writer of the whitelist
// database and loses no row; policy operations run one after another in separate processes
// keep every change, and so do operations that run at the same time.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "devctl/policy_file.hpp"
#include "tests/support/init_system.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(BusyDatabase, InitWhlistWaitsForAnotherWriterAndLosesNoRow) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  std::string list;
  std::vector<std::string> expected = {"/held|program"};
  for (int i = 0; i < 50; ++i) {
    std::string path = "/opt/p" + std::to_string(i);
    sys.put_program(path);
    list += std::string(64, 'd') + " " + path + " program\n";
    expected.push_back(path + "|program");
  }
  std::sort(expected.begin(), expected.end());
  sys.write("/tmp/list", list);

  // Another process holds the write lock for three seconds, with a row of its own.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string db = sys.host(kDbPath);
  pid_t holder = ::fork();
  if (holder == 0) {
    sqlite3* other = nullptr;
    sqlite3_open(db.c_str(), &other);
    int rc = sqlite3_exec(other,
                          "begin exclusive; insert into exectl_whlist "
                          "values('/held','h','program','original');",
                          nullptr, nullptr, nullptr);
    if (::write(ready[1], "x", 1) != 1 || rc != SQLITE_OK) ::_exit(1);
    ::sleep(3);
    rc = sqlite3_exec(other, "commit;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ::_exit(rc);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  RunResult r = sys.init({"--debug", "--init-whlist", "/tmp/list"});
  auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder failed";

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("locked"), std::string::npos) << r.err;
  // It did meet the lock: it could only finish after the holder let go.
  EXPECT_GE(waited, 2s);
  EXPECT_EQ(sys.query("select path || '|' || type from exectl_whlist order by 1"), expected);
  EXPECT_EQ(sys.query("select relabel from relabel_status"), std::vector<std::string>{"1"});
}

TEST(PolicyOperations, BackToBackInSeparateProcessesKeepEveryChange) {
  using namespace devctl;
  using namespace devctl::testing;
  TempDir dir;
  const std::string path = dir / "devctl.xml";
  // Each operation in a process of its own, started when the one before has ended.
  auto in_process = [&](const std::function<int()>& op) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(op());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  devctl_perm_request dev = device_request(31, 171, "SN01");
  devctl_perm_request cdrom = class_request(5, 0, 0);
  devctl_perm_request cdrom_on = class_request(5, 0, 1);
  EXPECT_EQ(in_process([&] {
              devctl_xml_ensure_policy_file(path);
              return devctl_xml_add_perm(&dev, path);
            }),
            0);
  EXPECT_EQ(in_process([&] { return devctl_xml_wireless_ctl_add("home", path); }), 0);
  EXPECT_EQ(in_process([&] { return devctl_xml_add_perm(&cdrom, path); }), 0);
  EXPECT_EQ(in_process([&] { return devctl_xml_wireless_ctl_add("cafe", path); }), 0);
  EXPECT_EQ(in_process([&] { return devctl_xml_update_perm(&cdrom_on, path); }), 0);
  EXPECT_EQ(
      read_file(path),
      policy(device_node("31", "171", "SN01", "Maker_Disk", "1", "1") +
             "<wireless><blacklist><ssid>home</ssid><ssid>cafe</ssid></blacklist></wireless>" +
             class_node("cdrom", "5", "1")));
}

TEST(PolicyOperations, ConcurrentProcessesKeepEveryChange) {
  using namespace devctl;
  using namespace devctl::testing;
  TempDir dir;
  const std::string path = dir / "devctl.xml";
  devctl_xml_ensure_policy_file(path);
  // Two processes, started together, each record devices of their own: every read-change-save
  // of one falls between those of the other, or a device of the other would be lost.
  constexpr int kPerProcess = 60;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (uint32_t vid : {1u, 2u}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(2);
      for (uint32_t i = 0; i < kPerProcess; ++i) {
        devctl_perm_request req = device_request(i, vid, "SN" + std::to_string(i));
        if (devctl_xml_add_perm(&req, path) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start now
  for (pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  auto text = read_file(path);
  ASSERT_TRUE(text);
  size_t found = 0;
  for (size_t at = text->find("<devctl_node"); at != std::string::npos;
       at = text->find("<devctl_node", at + 1)) {
    ++found;
  }
  ASSERT_EQ(found, 2u * kPerProcess) << "changes were lost";
  for (uint32_t vid : {1u, 2u}) {
    for (uint32_t i = 0; i < kPerProcess; ++i) {
      devctl_perm_request req = device_request(i, vid, "SN" + std::to_string(i));
      EXPECT_EQ(devctl_xml_add_perm(&req, path), kPolicyPresent) << "vid " << vid << " pid " << i;
    }
  }
}

}  // namespace
}  // namespace testsupport
