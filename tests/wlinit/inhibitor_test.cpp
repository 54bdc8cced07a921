// The shutdown inhibitor against a stand-in logind on a private system bus: a real dbus-daemon
// whose socket is the sandbox's /run/dbus/system_bus_socket, and fake-login1 answering Inhibit
// with a pipe's write end and watching the read end for the lock's release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/require_system.hpp"
#include "tests/support/wlinit_fixture.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace wltest {
namespace {

using ::testing::HasSubstr;
using testsupport::RunResult;

constexpr const char* kSocket = "/run/dbus/system_bus_socket";
constexpr const char* kLog = "/run/login1.log";
constexpr const char* kInhibitLine = "inhibit shutdown|halvo-wlinit|whlist init|block\n";

pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(output.c_str(), "w");
    if (out) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(out), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class WlinitInhibitor : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(box);
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    // Whatever bus the test runs under, the service must find the sandbox's.
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    box.mkdir("/run/dbus");
    box.symlink("/run", "/var/run");
  }
  void TearDown() override {
    stop(standin_);
    stop(daemon_);
  }

  // Starts the bus and the stand-in, which notes `watched` (sandbox paths) as the lock comes and
  // goes.
  void start_bus(const std::vector<std::string>& watched = {}, bool no_fd = false) {
    testsupport::write_file(
        tmp_ / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
            box.host(kSocket) +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + tmp_ / "bus.conf", "--nofork",
                     "--nopidfile", "--nosyslog"},
                    tmp_ / "daemon.out");
    ASSERT_TRUE(wait_until([this] { return box.exists(kSocket); }))
        << testsupport::read_file(tmp_ / "daemon.out").value_or("");
    std::vector<std::string> argv = {testsupport::program("fake-login1"),
                                     "unix:path=" + box.host(kSocket), box.host(kLog)};
    if (no_fd) argv.push_back("--no-fd");
    for (const auto& w : watched) {
      argv.push_back("--watch");
      argv.push_back(box.host(w));
    }
    standin_ = spawn(argv, tmp_ / "standin.out");
    ASSERT_TRUE(wait_until([this] { return log().find("ready\n") != std::string::npos; }))
        << testsupport::read_file(tmp_ / "standin.out").value_or("");
  }

  std::string log() const { return box.read(kLog).value_or(""); }
  // The log with host paths written as sandbox paths.
  std::string sandbox_log() const {
    std::string text = log();
    std::string root = box.host("/");
    root.pop_back();
    for (auto pos = text.find(root); pos != std::string::npos; pos = text.find(root, pos)) {
      text.erase(pos, root.size());
    }
    return text;
  }
  bool released() const {
    return wait_until([this] { return log().find("released\n") != std::string::npos; });
  }

  ServiceBox box;
  testsupport::TempDir tmp_;
  pid_t daemon_ = -1;
  pid_t standin_ = -1;
};

// A pending run holds the lock from before its first scan list until after /.exectl is gone.
TEST_F(WlinitInhibitor, PendingRunHoldsTheLockExactlyWhileItWorks) {
  make_db(box, 7);
  box.write("/etc/halvo/ncpu", "1\n");
  for (int i = 1; i <= 5; ++i) {
    std::string n = std::to_string(i);
    write_script(box, "/opt/f" + n);
    box.write("/etc/halvo/tmp/scan_000" + n, "/opt/f" + n + "\n");
  }
  box.write("/.exectl", "");
  box.write("/usr/share/halvo-utils/data/readonly_list", "");
  // With one worker scan_0005 is taken first, so its list exists for the whole scan and load.
  start_bus({"/etc/halvo/tmp/list_scan_0005", "/.exectl"});

  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(released()) << sandbox_log();
  // Granted before the first scan list, seen held while the list and the marker existed,
  // released after both were gone.
  const std::string granted = std::string("ready\n") + kInhibitLine +
                              "at-inhibit /etc/halvo/tmp/list_scan_0005 absent\n"
                              "at-inhibit /.exectl present\n";
  const std::string given_back =
      "released\n"
      "at-release /etc/halvo/tmp/list_scan_0005 absent\n"
      "at-release /.exectl absent\n";
  const std::string log = sandbox_log();
  ASSERT_GT(log.size(), granted.size() + given_back.size()) << log;
  EXPECT_EQ(log.substr(0, granted.size()), granted) << log;
  EXPECT_EQ(log.substr(log.size() - given_back.size()), given_back) << log;
  const std::string held =
      log.substr(granted.size(), log.size() - granted.size() - given_back.size());
  EXPECT_THAT(held, HasSubstr("held-with /etc/halvo/tmp/list_scan_0005\n"));
  EXPECT_THAT(held, HasSubstr("held-with /.exectl\n"));
  EXPECT_EQ(count(held, "\n"), 2) << held;
  EXPECT_EQ(r.err, "inhibit success!\nuninhibit success!\n");
  EXPECT_THAT(relabel(box), ::testing::ElementsAre("1"));
  EXPECT_EQ(db_rows(box, "SELECT path FROM exectl_whlist").size(), 5u);
}

TEST_F(WlinitInhibitor, NoCallWhenNothingIsPending) {
  for (std::optional<int> status : {std::optional<int>(1), std::optional<int>()}) {
    make_db(box, status);
    start_bus();
    RunResult r = box.run_wlinit();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log(), "ready\n");
    TearDown();
    ::unlink(box.host(kDb).c_str());
    ::unlink(box.host(kLog).c_str());
  }
}

// Released by uninhibit_shutdown while the process lives on; a second call writes nothing.
TEST_F(WlinitInhibitor, UninhibitClosesTheLockOnce) {
  start_bus();
  std::string log_path = kLog;
  RunResult r = box.run_fn([log_path] {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    wlinit::HalvoWhlistInitProc proc;
    auto logged = [&log_path](const char* what) {
      return testsupport::read_file(log_path).value_or("").find(what) != std::string::npos;
    };
    if (proc.inhibit_shutdown() != 0) return 1;
    if (!logged(kInhibitLine)) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (logged("released")) return 3;
    if (proc.uninhibit_shutdown() != 0) return 4;
    if (!wait_until([&] { return logged("released"); })) return 5;
    return proc.uninhibit_shutdown();
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "inhibit success!\nuninhibit success!\n");
}

// A normal reply without a descriptor counts as granted, but there is nothing to give back.
TEST_F(WlinitInhibitor, ReplyWithoutDescriptor) {
  start_bus({}, /*no_fd=*/true);
  RunResult r = box.run_fn([] {
    wlinit::HalvoWhlistInitProc proc;
    int granted = proc.inhibit_shutdown();
    return granted * 10 + proc.uninhibit_shutdown();
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("inhibit success!\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("uninhibit")));
  EXPECT_THAT(log(), HasSubstr(kInhibitLine));
}

// Without a bus the run still does all its database work.
TEST_F(WlinitInhibitor, RunWithoutBusFinishesItsWork) {
  make_db(box, 0);
  write_script(box, "/opt/f");
  box.write("/etc/halvo/tmp/scan_0001", "/opt/f\n");
  box.write("/.exectl", "");
  RunResult r = box.run_wlinit();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "inhibit faile!\n"
            "[halvo_whlist_init_special_list] failed to open "
            "/usr/share/halvo-utils/data/readonly_list: No such file or directory\n");
  EXPECT_THAT(relabel(box), ::testing::ElementsAre("1"));
  EXPECT_THAT(db_rows(box, "SELECT path, hash FROM exectl_whlist"),
              ::testing::ElementsAre("/opt/f|" + digest_of(box, "/opt/f")));
  EXPECT_TRUE(entries_below(box, kTmp).empty());
  EXPECT_FALSE(box.exists("/.exectl"));
}

}  // namespace
}  // namespace wltest
