// Service switches against real files and a stand-in systemctl, the rfkill walk over a fixture
// tree, and interface flags on a virtual interface in a private network namespace.
#include "devctl/services.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "tests/devctl/services_standin.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "util/fd.hpp"

namespace {

using devctl_test::mode_of;
using devctl_test::overlay_usr;
using devctl_test::systemctl_script;
using testsupport::Sandbox;
using testsupport::TempDir;

struct ServiceCase {
  const char* name;
  int (*operation)();
  const char* daemon;
  int initial_mode;  // -1: no daemon file
  int systemctl_exit;
  const char* out;
  const char* systemctl_log;  // nullptr: systemctl never ran
  // Compared with mode_of(), so -1 here means that the daemon file must still be missing
  // afterwards.
  int final_mode;
};

// Cases show under their names in test listings.
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class ServiceSwitch : public testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceSwitch, ChangesModeAndUnitInOrder) {
  const ServiceCase& c = GetParam();
  // Declared before the sandbox and so destroyed after it: this directory holds the upper and work
  // directories of the overlay mounted there.
  TempDir changes;
  Sandbox sb;
  REQUIRE_SYSTEM(sb);
  // The mount has to come before the writes below, because /usr is read-only until the overlay
  // covers it.
  if (!overlay_usr(sb, changes)) GTEST_SKIP() << "cannot mount an overlay over /usr";
  sb.write("/usr/bin/systemctl", systemctl_script(c.systemctl_exit), 0755);
  if (c.initial_mode >= 0) {
    sb.write(c.daemon, "#!/bin/sh\n", 0644);
    // chmod sets the bits exactly, whatever the umask, and comes after the write so that a mode of
    // 0 applies to a file that already has its content.
    ASSERT_EQ(::chmod(sb.host(c.daemon).c_str(), static_cast<mode_t>(c.initial_mode)), 0);
  }

  auto r = sb.run_fn(c.operation);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.systemctl_log) {
    EXPECT_EQ(sb.read("/tmp/systemctl.log").value_or("<none>"), c.systemctl_log);
  } else {
    EXPECT_FALSE(sb.exists("/tmp/systemctl.log"));
  }
  EXPECT_EQ(mode_of(sb.host(c.daemon)), c.final_mode);
}

// The logged mode carries the order. Enabling logs mode=755 although the file began at 0, so the
// chmod came first; disabling also logs mode=755 although the file ends at 0, so the stop came
// first. Messages that end in "ret = N" have no newline, which is why the next one follows
// directly in the expected text. A file with mode 0 gives access = -1, the same as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Services, ServiceSwitch,
    testing::Values(
        ServiceCase{"PrinterEnableChmodsThenRestarts", devctl::devctl_printer_enable,
                    "/usr/sbin/cupsd", 0, 0,
                    "devctl-debug: access cupsd =-1\n"
                    "devctl-debug: chmod_755_cmd, ret = 0"
                    "devctl-debug: restart_cups_service_cmd, ret = 0",
                    "restart cups.service mode=755\n", 0755},
        ServiceCase{"PrinterEnableWhenEnabledRunsNothing", devctl::devctl_printer_enable,
                    "/usr/sbin/cupsd", 0755, 0, "devctl-debug: access cupsd =0\n", nullptr, 0755},
        ServiceCase{"PrinterDisableStopsThenChmods", devctl::devctl_printer_disable,
                    "/usr/sbin/cupsd", 0755, 0,
                    "devctl-debug: access cupsd =0\n"
                    "devctl-debug: stop_cups_service_cmd, ret = 0"
                    "devctl-debug: chmod_000_cmd, ret = 0",
                    "stop cups.service mode=755\n", 0},
        ServiceCase{"PrinterDisableWithoutDaemonRunsNothing", devctl::devctl_printer_disable,
                    "/usr/sbin/cupsd", -1, 0, "devctl-debug: access cupsd =-1\n", nullptr, -1},
        ServiceCase{"BluetoothEnablePrintsWaitStatusOfFailedRestart",
                    devctl::devctl_bluetooth_enable, "/usr/lib/bluetooth/bluetoothd", 0, 5,
                    "devctl-debug: access bluetoothd =-1\n"
                    "devctl-debug: chmod_755_bluetooth_cmd, ret = 0"
                    "devctl-debug: restart_bluetooth_service_cmd, ret = 1280",
                    "restart bluetooth.service mode=755\n", 0755},
        ServiceCase{"BluetoothDisableStopsThenChmods", devctl::devctl_bluetooth_disable,
                    "/usr/lib/bluetooth/bluetoothd", 0755, 0,
                    "devctl-debug: access bluetoothd =0\n"
                    "devctl-debug: stop_bluetooth_service_cmd, ret = 0"
                    "devctl-debug: chmod_000_bluetooth_cmd, ret = 0",
                    "stop bluetooth.service mode=755\n", 0},
        ServiceCase{"BluetoothDisableWhenDisabledRunsNothing", devctl::devctl_bluetooth_disable,
                    "/usr/lib/bluetooth/bluetoothd", 0, 0, "devctl-debug: access bluetoothd =-1\n",
                    nullptr, 0}),
    [](const testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

// --- rfkill ---

const std::string reset_records =
    std::string("0") + std::string(9, '\0') + "1" + std::string(9, '\0');

class RfkillReset : public testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so the tests below can use the sandbox
  // without checking again.
  void SetUp() override { REQUIRE_SYSTEM(sb); }
  Sandbox sb;
};

TEST_F(RfkillReset, MissingClassDirectoryFails) {
  // The expected -1 is turned into 0 in the sandboxed function, because a process status cannot
  // carry a negative number.
  auto r = sb.run_fn([] { return devctl::devctl_bluetooth_rfkill_reset() == -1 ? 0 : 1; });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "opendir (/sys/class/bluetooth) fail");
}

TEST_F(RfkillReset, EmptyClassDirectoryIsFine) {
  // A class directory without adapters counts as success and prints nothing, unlike the missing
  // directory above.
  sb.mkdir("/sys/class/bluetooth");
  auto r = sb.run_fn([] { return devctl::devctl_bluetooth_rfkill_reset(); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(RfkillReset, BlocksThenUnblocksEverySwitchOfEveryAdapter) {
  // As in sysfs: the class entry is a link to the adapter's device directory.
  const std::string adapter =
      "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/bluetooth/hci0";
  // This switch has a state file alone, the next one has a soft file beside it, which must keep
  // its content.
  sb.write(adapter + "/rfkill0/state", "1\n");
  sb.write(adapter + "/rfkill1/state", "1\n");
  sb.write(adapter + "/rfkill1/soft", "0\n");
  // Has the right file name under the wrong directory, so a walk that matched on "state" alone
  // would overwrite it.
  sb.write(adapter + "/power/state", "keep");  // not a switch: left alone
  sb.write(adapter + "/name", "keep");
  sb.symlink("../../devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/bluetooth/hci0",
             "/sys/class/bluetooth/hci0");

  auto r = sb.run_fn([] { return devctl::devctl_bluetooth_rfkill_reset(); });

  EXPECT_EQ(r.status, 0) << r.out;
  // The fixture is a regular file, so both ten-byte records stay in it one after the other: "0"
  // with nine NULs, then "1" with nine NULs, 20 bytes that show block before unblock.
  EXPECT_EQ(sb.read(adapter + "/rfkill0/state"), reset_records);
  EXPECT_EQ(sb.read(adapter + "/rfkill1/state"), reset_records);
  EXPECT_EQ(sb.read(adapter + "/rfkill1/soft"), "0\n");
  EXPECT_EQ(sb.read(adapter + "/power/state"), "keep");
  EXPECT_EQ(sb.read(adapter + "/name"), "keep");
  // Searched for one by one, since the order in which a directory lists its entries is not fixed.
  for (const char* line :
       {"path: /sys/class/bluetooth/hci0\n", "path: /sys/class/bluetooth/hci0/rfkill0\n",
        "path: /sys/class/bluetooth/hci0/rfkill0/state\n",
        "path: /sys/class/bluetooth/hci0/rfkill1/state\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from\n" << r.out;
  }
}

TEST_F(RfkillReset, FailedLastSubWalkIsTheResult) {
  sb.mkdir("/sys/class/bluetooth");
  // The link's target does not exist, so opening hci9 fails. It is the sole entry, hence also the
  // last, and its -1 becomes the result of the whole walk.
  sb.symlink("/sys/devices/gone/hci9", "/sys/class/bluetooth/hci9");
  auto r = sb.run_fn([] { return devctl::devctl_bluetooth_rfkill_reset() == -1 ? 0 : 1; });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "path: /sys/class/bluetooth/hci9\nopendir (/sys/class/bluetooth/hci9) fail");
}

TEST_F(RfkillReset, StateFileDirectlyInTheWalkedDirectory) {
  // Here the walk starts inside the switch's directory, so the state file is found at the first
  // level, with no rfkill directory entered on the way.
  sb.write("/sys/class/rfkill/rfkill3/state", "1\n");
  auto r = sb.run_fn([] { return devctl::devctl_rfkill_reset_dir("/sys/class/rfkill/rfkill3"); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "path: /sys/class/rfkill/rfkill3/state\n");
  EXPECT_EQ(sb.read("/sys/class/rfkill/rfkill3/state"), reset_records);
}

// --- network interface ---

// In a network namespace of its own, makes a virtual interface d0 with `setup` applied, runs
// `operation` and prints its result and d0's flags afterwards.
testsupport::RunResult with_interface(const Sandbox& sb, const std::string& setup,
                                      const std::function<int()>& operation) {
  return sb.run_fn([&] {
    // The statuses 90 to 93 tell which preparation or readout step failed. The operation's own
    // result is printed instead, so the two cannot be confused.
    if (::unshare(CLONE_NEWNET) != 0) return 90;
    // The dummy driver is not in every kernel; ifb makes an equally inert interface.
    if (std::system("ip link add d0 type dummy 2>/dev/null || ip link add d0 type ifb") != 0)
      return 91;
    if (!setup.empty() && std::system(setup.c_str()) != 0) return 92;
    int result = operation();
    // The socket serves merely as a handle for the ioctl. It is opened after unshare, so it
    // belongs to the new namespace and sees its d0.
    util::Fd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "d0");
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return 93;
    // ifr_flags is a signed short. Without the mask, a set top bit would be sign-extended and
    // print as 0xffff8000 instead of 0x8000.
    std::printf("result=%d flags=%#x\n", result, static_cast<unsigned>(req.ifr_flags & 0xffff));
    return 0;
  });
}

// Reads the hexadecimal number after "flags=", six characters on from the match. The fallback lies
// above the 16 bits that with_interface() prints, so it cannot equal a real value.
unsigned flags_in(const std::string& out) {
  auto at = out.find("flags=");
  return at == std::string::npos
             ? 0xdead0000
             : static_cast<unsigned>(std::stoul(out.substr(at + 6), nullptr, 16));
}

class NetifSetState : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(sb);
    // A trial run with an operation that does nothing: a failure here means the machine cannot
    // provide the interface, so the tests are skipped instead of failed.
    auto probe = with_interface(sb, "", [] { return 0; });
    if (probe.status != 0)
      GTEST_SKIP() << "no virtual interface in a new network namespace: " << probe.status;
  }
  Sandbox sb;
};

// Each action on an interface whose other flag (promisc) is on: the line it logs, and whether the
// interface is up (and running) afterwards.
TEST_F(NetifSetState, EnableAndDisableSetUpAndKeepOtherFlags) {
  struct Case {
    int action;
    const char* setup;
    const char* logged;
    bool up;
  };
  // Enabling starts from an interface that is down and disabling from one that is up, so both have
  // to change something. Promisc is set in both to show that the other flags are kept.
  const Case cases[] = {
      {devctl::netif_enable, "ip link set d0 promisc on", "enable\n", true},
      {devctl::netif_disable, "ip link set d0 promisc on && ip link set d0 up", "disable\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    auto r = with_interface(sb, c.setup,
                            [&c] { return devctl::devctl_netif_set_state("d0", c.action); });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, std::string(c.logged).size()), c.logged);
    EXPECT_NE(r.out.find("result=0 "), std::string::npos) << r.out;
    unsigned flags = flags_in(r.out);
    // The cast reduces the masked bit to true or false; IFF_RUNNING is 0x40 and would not compare
    // equal to true as a number.
    EXPECT_EQ(static_cast<bool>(flags & IFF_UP), c.up) << r.out;
    EXPECT_EQ(static_cast<bool>(flags & IFF_RUNNING), c.up) << r.out;
    EXPECT_TRUE(flags & IFF_PROMISC) << r.out;
  }
}

TEST_F(NetifSetState, OtherActionChangesNothing) {
  auto r = with_interface(sb, "ip link set d0 up",
                          [] { return devctl::devctl_netif_set_state("d0", 3); });
  ASSERT_EQ(r.status, 0) << r.err;
  // The output starts with the result itself, so the unknown action 3 logged nothing and still
  // returned 0.
  EXPECT_EQ(r.out.substr(0, 9), "result=0 ");
  EXPECT_TRUE(flags_in(r.out) & IFF_UP) << r.out;
}

TEST_F(NetifSetState, UnknownOrOverlongNameFails) {
  auto r = with_interface(sb, "", [] {
    // The second name leaves no room for the terminating NUL in the 16 bytes of an interface name.
    // Both calls must return -1 for the function to yield 0.
    return devctl::devctl_netif_set_state("nosuch0", devctl::netif_enable) == -1 &&
                   devctl::devctl_netif_set_state("d0xxxxxxxxxxxxxx", devctl::netif_enable) == -1
               ? 0
               : 1;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // Both calls log "enable" before they fail: 7 + 7 characters, then the 9 of "result=0 ".
  EXPECT_EQ(r.out.substr(0, 23), "enable\nenable\nresult=0 ");
  EXPECT_FALSE(flags_in(r.out) & IFF_UP) << r.out;
}

}  // namespace
