// halvoctl's device commands as an administrator runs them: the built program, as root, in a
// sandbox with the kernel's device list, the policy file, the usb driver's files, the rfkill
// switches and the PCI device tree at their real paths, stand-ins for lsblk and systemctl that
// record their calls, a virtual interface in a network namespace of its own, and a user-space
// stand-in for the module's netlink socket. Each command is checked by what it left: the policy
// bytes, the files written, the commands recorded; a dry run leaves all of them as they were.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>

#include "ctl/subcommands.hpp"
#include "tests/devctl/lsblk_standin.hpp"
#include "tests/devctl/netlink_stand_in.hpp"
#include "tests/devctl/services_standin.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/usb_driver.hpp"
#include "util/fd.hpp"

namespace {

using namespace devctl::testing;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::TempDir;

// The paths are those the program uses on a real system; inside the sandbox they name the test's
// own files, which box.host turns into paths the test process can use.
constexpr char kDeviceInfo[] = "/sys/kernel/security/halvo/device_info";
constexpr char kPolicy[] = "/etc/halvo/devctl/devctl.xml";
constexpr const char* kDriver = testsupport::kUsbDriver;

// A disk that the policy allows, a stick that it blocks, a camera it does not know, and two
// tokens of one model that differ only in their serials.
constexpr char kDevices[] =
    "1#1f#ab#Disk#Maker#SN01#1-1#0#\n"
    "2#2a#ab#(null)#Vendor#SN02#1-2#1#\n"
    "3#3b#cd#Cam#(null)#(null)#2-1#0#\n"
    "1#4c#cd#Key#Token#T1#3-1#0#\n"
    "1#4c#cd#Key#Token#T2#3-2#0#\n";

// The arguments are pid, vid, serial, name, type and perm. The policy keeps ids in decimal while
// the device list has them in hex: 1f is 31 and ab is 171. A perm of 1 allows, 0 blocks.
const std::string kDiskNode = device_node("31", "171", "SN01", "Maker_Disk", "1", "1");
// The name is "unknown" because the device list gives this stick the product "(null)"; its maker,
// Vendor, is not used alone. The camera is the reverse case: no maker, so its product Cam is the
// whole name.
const std::string kStickNode = device_node("42", "171", "SN02", "unknown", "2", "0");
// A device that is not present.
const std::string kAbsentNode = device_node("77", "88", "OLD", "Gone", "1", "1");

// A system with five present devices and a policy of three nodes, one of them for a device that is
// not plugged in. GoogleTest builds a new fixture for each test, so a test may change or delete
// these files without affecting the next.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(box);
    box.write(kDeviceInfo, kDevices);
    // The authorized files start as "x", which is neither the 0 nor the 1 that the commands write.
    // A test that still finds "x" knows that the file was not written.
    testsupport::put_usb_driver(box, {"1-1", "1-2", "2-1", "3-1", "3-2"}, "x");
    // The order of the nodes matters: the tests compare the whole policy text, and expect a
    // changed node to keep its place and a new one to come last.
    box.write(kPolicy, policy(kDiskNode + kStickNode + kAbsentNode));
  }

  RunResult ctl(std::vector<std::string> args) const {
    // The arguments are taken by value so that the program's path can be put in front of them.
    args.insert(args.begin(), testsupport::program("halvoctl"));
    return box.run(args);
  }

  // Everything a device command may change: the policy's bytes and the usb driver's files.
  std::string state() const {
    // A missing policy gets a text of its own, so that creating or deleting the file changes the
    // snapshot just as an edit does.
    std::string out = box.read(kPolicy).value_or("<no policy>");
    // These are the two shared driver files and the ports that SetUp creates. A port that SetUp
    // gains must be added here too, or a stray write to it goes unnoticed; ports that a single
    // test adds are not covered.
    for (const char* f : {"bind", "unbind", "1-1/authorized", "1-2/authorized", "2-1/authorized",
                          "3-1/authorized", "3-2/authorized"}) {
      out += std::string(f) + "=" + driver(f) + "\n";
    }
    return out;
  }

  std::string driver(const std::string& rel) const {
    return testsupport::usb_driver_file(box, rel);
  }

  Sandbox box;
};

// What allow and block print on standard output when no module answers on the netlink socket. It
// is a notice and not an error: the commands go on and exit with 0. forget does not print it, as
// it does not talk to the module.
constexpr char kNoModule[] =
    "the halvo module is not loaded: it reads the policy when it is loaded\n";

// The list is driven by the devices that are present: the policy's node for 4d:58 gets no row, and
// a present device without a node gets "none".
TEST_F(DeviceCommands, DevicesJoinsThePresentDevicesWithThePolicy) {
  RunResult r = ctl({"devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Ids are shown as four hex digits, so 1f:ab becomes 001f:00ab. NAME joins maker and product
  // with an underscore when both are known, as in Maker_Disk.
  EXPECT_EQ(r.out,
            "PORT       PID:VID   POLICY   TYPE SERIAL               NAME\n"
            "1-1        001f:00ab allowed  1    SN01                 Maker_Disk\n"
            "1-2        002a:00ab blocked  2    SN02                 unknown\n"
            "2-1        003b:00cd none     3    (null)               Cam\n"
            "3-1        004c:00cd none     1    T1                   Token_Key\n"
            "3-2        004c:00cd none     1    T2                   Token_Key\n");

  RunResult j = ctl({"devices", "--json"});
  EXPECT_EQ(j.status, 0);
  // "display" is the name made from the device list, "policy_display" the one stored in the policy
  // node. They agree here because the node was written with the same name.
  EXPECT_NE(j.out.find("{\"port\":\"1-2\",\"pid\":\"002a\",\"vid\":\"00ab\",\"serial\":\"SN02\","
                       "\"type\":2,\"display\":\"unknown\",\"policy\":\"blocked\","
                       "\"policy_display\":\"unknown\"}"),
            std::string::npos)
      << j.out;
  // Without a node there is no stored name, which JSON gives as null and not as an empty string.
  EXPECT_NE(j.out.find("\"policy\":\"none\",\"policy_display\":null"), std::string::npos);
}

// Both inputs may be missing or empty without the command failing: no policy means "none" for the
// devices, and no devices means an empty list.
TEST_F(DeviceCommands, DevicesWithoutPolicyFileOrDevices) {
  std::filesystem::remove(box.host(kPolicy));
  RunResult r = ctl({"devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1-1        001f:00ab none"), std::string::npos) << r.out;
  EXPECT_FALSE(box.exists(kPolicy)) << "listing must not create the policy file";

  box.write(kDeviceInfo, "");
  // JSON output keeps its shape when there is nothing to list, so a reader finds an empty array
  // under "devices".
  RunResult empty = ctl({"devices", "--json"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "{\"devices\":[]}\n");
}

// allow: the node is added (or its perm set), the module is told when it is there, the device
// bound and then authorised.
TEST_F(DeviceCommands, AllowAddsBindsAndAuthorises) {
  // The camera is present but has no node, so this is the path that adds one.
  RunResult r = ctl({"allow", "2-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kNoModule) + "allowed 003b:00cd (null) at 2-1\n");
  // The new node goes after the existing ones. Its ids are 3b = 59 and cd = 205, its type 3 comes
  // from the device list, and the missing serial is stored as the text "(null)".
  EXPECT_EQ(box.read(kPolicy), policy(kDiskNode + kStickNode + kAbsentNode +
                                      device_node("59", "205", "(null)", "Cam", "3", "1")));
  EXPECT_EQ(driver("bind"), "2-1");
  EXPECT_EQ(driver("2-1/authorized"), "1");
  // An empty unbind file shows that allowing does not first detach the device.
  EXPECT_EQ(driver("unbind"), "");

  // The blocked stick, by ids and serial in other letter case: its node's perm is set.
  RunResult s = ctl({"allow", "2A:AB:sn02"});
  EXPECT_EQ(s.status, 0) << s.err;
  // The stick's node keeps its second place and differs in the perm alone, now 1; the camera's
  // node from the first command stays behind it.
  EXPECT_EQ(box.read(kPolicy),
            policy(kDiskNode + device_node("42", "171", "SN02", "unknown", "2", "1") + kAbsentNode +
                   device_node("59", "205", "(null)", "Cam", "3", "1")));
  // The bind file shows the latest port written: 1-2 now stands where the first command left 2-1.
  EXPECT_EQ(driver("bind"), "1-2");
  EXPECT_EQ(driver("1-2/authorized"), "1");
}

TEST_F(DeviceCommands, BlockSetsPermDeauthorisesAndUnbinds) {
  // The pid and vid are enough here because a single device has them; the output shows the port
  // and serial that the pair was resolved to.
  RunResult r = ctl({"block", "1f:ab"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kNoModule) + "blocked 001f:00ab SN01 at 1-1\n");
  EXPECT_EQ(box.read(kPolicy), policy(device_node("31", "171", "SN01", "Maker_Disk", "1", "0") +
                                      kStickNode + kAbsentNode));
  // The device is both deauthorised and unbound. The result files do not tell the order of the
  // two; the dry run and the failure test further down do.
  EXPECT_EQ(driver("1-1/authorized"), "0");
  EXPECT_EQ(driver("unbind"), "1-1");
  EXPECT_EQ(driver("bind"), "");

  // A device that is only in the policy: its node changes, there is nothing to unbind.
  RunResult absent = ctl({"block", "4d:58:old"});
  // The operand is in hex while the node is in decimal: 4d:58 finds 77 and 88, and "old" finds the
  // serial OLD. A device that is not plugged in is no failure, so the status is 0.
  EXPECT_EQ(absent.status, 0) << absent.err;
  EXPECT_EQ(absent.out, std::string(kNoModule) +
                            "004d:0058 OLD is not present: nothing to unbind\n"
                            "blocked 004d:0058 OLD\n");
  EXPECT_NE(box.read(kPolicy)->find(device_node("77", "88", "OLD", "Gone", "1", "0")),
            std::string::npos);
}

// A policy that already says what is asked spares the file, but not the rest: the module is still
// to be told and the device is bound again, since the policy does not tell the device's state on
// the bus.
TEST_F(DeviceCommands, AlreadyInTheWantedStateWritesNoPolicy) {
  ino_t before = inode(box.host(kPolicy));
  RunResult r = ctl({"allow", "1-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the policy already allows 001f:00ab SN01 at 1-1\n" + std::string(kNoModule) +
                       "allowed 001f:00ab SN01 at 1-1\n");
  // Equal bytes could also come from a rewrite. The inode number tells more: it would change if
  // the policy had been replaced by a new file.
  EXPECT_EQ(inode(box.host(kPolicy)), before);
  EXPECT_EQ(driver("bind"), "1-1");
}

// forget changes the policy and leaves the device as it is on the bus. The second command shows
// that a node can be removed when its device is absent.
TEST_F(DeviceCommands, ForgetRemovesTheNodeOnly) {
  RunResult r = ctl({"forget", "1-2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "forgot 002a:00ab SN02 at 1-2\n");
  EXPECT_EQ(box.read(kPolicy), policy(kDiskNode + kAbsentNode));
  EXPECT_EQ(driver("unbind"), "");
  RunResult absent = ctl({"forget", "4d:58"});
  EXPECT_EQ(absent.status, 0) << absent.err;
  // Both removals add up: of the three nodes that SetUp wrote, the disk's is left.
  EXPECT_EQ(box.read(kPolicy), policy(kDiskNode));
}

TEST_F(DeviceCommands, DryRunPrintsThePlanAndChangesNothing) {
  // An empty `out` marks a command line that must be refused as wrong usage, and not a plan that
  // prints nothing.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string p = kPolicy;
  const std::string d = std::string(kDriver) + "/";
  // The lines of a plan stand in the order in which the real command works. allow changes the
  // policy, tells the module, binds and then writes 1 to authorized; block writes 0 to authorized
  // before it unbinds. The module's notice is part of a dry run too.
  const Case cases[] = {
      {{"allow", "2-1", "--dry-run"},
       "would add a node of 003b:00cd (null) at 2-1 (Cam, type 3) with perm 1 to " + p + "\n" +
           kNoModule + "would write 2-1 to " + d + "bind\nwould write 1 to " + d +
           "2-1/authorized\n"},
      {{"--dry-run", "block", "1-1"}, ""},
      {{"block", "--dry-run", "1-1"},
       "would set perm 0 in the node of 001f:00ab SN01 at 1-1 in " + p + "\n" + kNoModule +
           "would write 0 to " + d + "1-1/authorized\nwould write 1-1 to " + d + "unbind\n"},
      {{"forget", "1f:ab:SN01", "--dry-run"},
       "would remove the node of 001f:00ab SN01 at 1-1 from " + p + "\n"},
  };
  // The snapshot is taken once, before the loop, so a change made by an earlier case would also
  // show in the later ones.
  std::string before = state();
  ino_t inode_before = inode(box.host(kPolicy));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = ctl(c.args);
    // The option in front of the subcommand gives status 2. The checks below would not fit this
    // case, as they expect success.
    if (c.out.empty()) {
      EXPECT_EQ(r.status, 2) << "--dry-run belongs after the subcommand";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(state(), before);
    // This catches a dry run that writes the same bytes to a new file, which the comparison of the
    // contents would miss.
    EXPECT_EQ(inode(box.host(kPolicy)), inode_before);
  }
  // A dry run on a system without a policy file does not create one.
  std::filesystem::remove(box.host(kPolicy));
  // Without a policy, allowing 1-1 would need a new file, so this is where a dry run could leave
  // one behind.
  RunResult fresh = ctl({"allow", "1-1", "--dry-run"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_FALSE(box.exists(kPolicy));
}

// These operands are well formed, so the failure is status 1 and not the 2 of a usage error. One
// match is needed before anything is done.
TEST_F(DeviceCommands, NoneOrSeveralMatchingIsAnErrorAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 4c:cd fits both tokens, T1 and T2, so the message lists them with their ports. 1-9 fits no
  // device, and SN99 no serial. The camera at 2-1 is present, which is enough for allow, but
  // forget needs a node in the policy. The last case shows that a dry run makes the same choice
  // and fails in the same way.
  const Case cases[] = {
      {{"allow", "4c:cd"},
       "halvoctl: 4c:cd matches 2 devices (004c:00cd T1 at 3-1, 004c:00cd T2 at 3-2); name one "
       "by pid:vid:serial\n"},
      {{"block", "1-9"},
       "halvoctl: no device matches 1-9: none is present and the policy has none\n"},
      {{"forget", "1f:ab:SN99"},
       "halvoctl: no device matches 1f:ab:SN99: none is present and the policy has none\n"},
      {{"forget", "2-1"}, "halvoctl: the policy has no node of 003b:00cd (null) at 2-1\n"},
      {{"forget", "4c:cd", "--dry-run"},
       "halvoctl: 4c:cd matches 2 devices (004c:00cd T1 at 3-1, 004c:00cd T2 at 3-2); name one "
       "by pid:vid:serial\n"},
  };
  std::string before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = ctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Standard output is empty, without even the notice about the module: the device is chosen
    // before the module is tried.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(state(), before);
  }
  // Two nodes of one model, neither present: pid:vid alone names neither.
  box.write(kPolicy, policy(kAbsentNode + device_node("77", "88", "NEW", "Gone", "1", "1")));
  // Nodes of absent devices count as matches too: OLD and NEW share 4d:58, so a serial would be
  // needed to choose between them.
  RunResult r = ctl({"forget", "4d:58"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("matches 2 devices"), std::string::npos) << r.err;
}

// The file is well-formed XML with another root element. The command must stop there and not treat
// it as an empty policy, which it would then overwrite.
TEST_F(DeviceCommands, AWrongPolicyFileIsNotTouched) {
  box.write(kPolicy, "<?xml version=\"1.0\"?>\n<rules/>\n");
  std::string before = state();
  RunResult r = ctl({"allow", "2-1"});
  EXPECT_EQ(r.status, 1);
  // The first line comes from the policy reader and the second from the command, so both the cause
  // and the file are named.
  EXPECT_EQ(r.err,
            "devctl_xml_device_nodes: document of wrong type,root node != devctl_root\n"
            "halvoctl: cannot read the device policy /etc/halvo/devctl/devctl.xml\n");
  EXPECT_EQ(state(), before);
}

TEST_F(DeviceCommands, BadOperandsAreUsageErrorsAndChangeNothing) {
  // Several cases sit just past a limit: a serial of 128 bytes where 127 fit, a network name of 33
  // where an SSID has at most 32, and an interface name of 16 where Linux allows 15. In a PCI
  // address the device number ends at 1f and the function at 7, so 20.0 and 1f.8 are refused, as
  // are upper-case digits and a missing domain. Others hold path parts or a semicolon, or give an
  // option to a subcommand that does not take it.
  const std::vector<std::vector<std::string>> cases = {
      {"allow"},
      {"allow", "1-1", "1-2"},
      {"allow", "1-1/../x"},
      {"allow", "1-1;reboot"},
      {"block", "1-"},
      {"block", "-1"},
      {"block", "1-1..2"},
      {"block", "x-1"},
      {"forget", "zz:ab"},
      {"forget", "12345:ab"},
      {"forget", "1f:"},
      {"forget", "1f:ab:"},
      {"forget", "1f:ab:" + std::string(128, 's')},
      {"allow", "1-1", "--json"},
      {"allow", "1-1", "--root", "/"},
      {"devices", "1-1"},
      {"devices", "--dry-run"},
      {"wireless"},
      {"wireless", "list", "--dry-run"},
      {"wireless", "block"},
      {"wireless", "block", ""},
      {"wireless", "block", std::string(33, 'n')},
      {"wireless", "block", "bad\nname"},
      {"wireless", "block", "\xff\xfe"},
      {"wireless", "drop", "net"},
      {"service", "printer"},
      {"service", "cups", "on"},
      {"service", "printer", "start"},
      {"rfkill"},
      {"rfkill", "block"},
      {"netif", "eth0"},
      {"netif", "eth0", "sideways"},
      {"netif", "a/b", "up"},
      {"netif", "a:b", "up"},
      {"netif", "..", "up"},
      {"netif", "0123456789abcdef", "up"},
      {"storage"},
      {"storage", "rebind"},
      {"pci", "remove"},
      {"pci", "remove", "00:1f.2"},
      {"pci", "remove", "0000:00:1f.8"},
      {"pci", "remove", "0000:00:20.0"},
      {"pci", "remove", "0000:00:1F.2"},
      {"pci", "remove", "0000:00:1f.2/../x"},
      {"pci", "rescan", "now"},
  };
  std::string before = state();
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = ctl(args);
    // Status 2 with the usage text on standard error tells a malformed command line from a
    // well-formed one that failed, which gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: halvoctl"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // One comparison after the loop is enough to show that none of the command lines changed the
  // policy or the driver files held in the snapshot.
  EXPECT_EQ(state(), before);
}

// The module is told before the device is bound: the stand-in receives exactly the request that
// halvo-dinit sends for a new device, with the perm asked for.
TEST_F(DeviceCommands, AnnouncesToTheModule) {
  // One scripted reaction for each of the three requests below, in their order: two answers of
  // success, then silence.
  NetlinkStandIn module({{"succeeded"}, {"succeeded"}, {"", /*reply=*/false}});
  ASSERT_TRUE(module.ok());
  // The short timeout bounds the wait in the silent case, where the command gives up after half a
  // second.
  devctl::NetlinkEndpoint endpoint = module.endpoint(std::chrono::milliseconds(500));
  auto run = [&](ctl::DevicePerm perm, const char* device) {
    return box.run_fn([&, perm, device] {
      ctl::Options opts;
      opts.paths = {device};
      return ctl::set_device_perm(opts, perm, endpoint);
    });
  };
  RunResult allow = run(ctl::DevicePerm::allowed, "3b:cd");
  EXPECT_EQ(allow.status, 0) << allow.err;
  EXPECT_EQ(allow.out, "allowed 003b:00cd (null) at 2-1\n");
  RunResult block = run(ctl::DevicePerm::blocked, "1-1");
  EXPECT_EQ(block.status, 0) << block.err;

  // No answer: the policy keeps its change, the device is not unbound, and the command fails.
  std::string usb_before = driver("unbind") + driver("1-2/authorized");
  // This request meets the silent entry of the script. The token at 3-1 has no node yet, so the
  // policy change to look for is a new node with perm 0.
  RunResult silent = run(ctl::DevicePerm::blocked, "3-1");
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err,
            "communicate_with_kernel: recvfrom failed: Connection timed out\n"
            "halvoctl: the module was not told of 004c:00cd T1 at 3-1; the policy is changed\n");
  // 4c is 76 and cd is 205. The node is there although the command failed: the policy is written
  // before the module is told, and is not rolled back.
  EXPECT_NE(box.read(kPolicy)->find(device_node("76", "205", "T1", "Token_Key", "1", "0")),
            std::string::npos);
  // The file still holds its first value, so the device was not deauthorised either: block stops
  // at the module's silence, before it touches the bus.
  EXPECT_EQ(driver("3-1/authorized"), "x");

  std::vector<Received> got = module.wait();
  // This must stop the test when it fails, because the loop below uses the index of a received
  // message to look up the wanted one.
  ASSERT_EQ(got.size(), 3u);
  // The expected requests in the order sent, with ids in decimal. The silent one is among them:
  // the request was sent, and only the answer was missing.
  const struct {
    uint32_t pid, vid;
    int perm;
    const char* serial;
  } want[] = {{59, 205, 1, "(null)"}, {31, 171, 0, "SN01"}, {76, 205, 0, "T1"}};
  for (size_t i = 0; i < got.size(); ++i) {
    // A netlink message header takes 16 bytes, which leaves 1000 for what follows it.
    ASSERT_EQ(got[i].bytes.size(), 1016u);
    // The header starts with a four-byte length, so byte 4 belongs to the message type.
    EXPECT_EQ(got[i].bytes[4], 13);
    devctl::kernel_device_request req{};
    // The request is copied out of the byte buffer, from just behind the header, so that its
    // fields can be read without regard to the buffer's alignment.
    std::memcpy(&req, got[i].bytes.data() + 16, sizeof req);
    EXPECT_EQ(req.dev_class, 0);
    EXPECT_EQ(req.pid, want[i].pid);
    EXPECT_EQ(req.vid, want[i].vid);
    EXPECT_EQ(req.perm, want[i].perm);
    std::string serial = want[i].serial;
    // The whole field of 128 bytes is compared, not just the text, so stray bytes behind the
    // serial would fail the test.
    EXPECT_EQ(std::string(req.serial, sizeof req.serial),
              serial + std::string(128 - serial.size(), '\0'));
  }
  // After an answer of success the commands went on to the bus: 1 for the allowed camera, 0 for
  // the blocked disk.
  EXPECT_EQ(driver("2-1/authorized"), "1");
  EXPECT_EQ(driver("1-1/authorized"), "0");
}

// --- wireless ----------------------------------------------------------------------------------

TEST_F(DeviceCommands, WirelessListBlockAndUnblock) {
  const std::string list = "<wireless><blacklist><ssid>cafe</ssid></blacklist></wireless>";
  // The network list shares the policy file with the device nodes. The disk's node is kept in it
  // so that the comparisons below also show that editing the list leaves devices alone.
  box.write(kPolicy, policy(kDiskNode + list));

  RunResult shown = ctl({"wireless", "list"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "cafe\n");

  // The name holds a space and is passed as one argument, so it must come through as a single
  // network.
  RunResult dry = ctl({"wireless", "block", "Office Net", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "would add Office Net to the wireless blacklist of " + std::string(kPolicy) + "\n");
  EXPECT_EQ(box.read(kPolicy), policy(kDiskNode + list));

  RunResult added = ctl({"wireless", "block", "Office Net"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "blocked Office Net\n");
  // The new name goes behind the one already listed, in the same blacklist element.
  EXPECT_EQ(
      box.read(kPolicy),
      policy(kDiskNode + "<wireless><blacklist><ssid>cafe</ssid><ssid>Office Net</ssid></blacklist>"
                         "</wireless>"));
  RunResult json = ctl({"wireless", "list", "--json"});
  EXPECT_EQ(json.out, "{\"blocked\":[\"cafe\",\"Office Net\"]}\n");

  RunResult removed = ctl({"wireless", "unblock", "cafe"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  // The removed entry takes its whole element with it, and the other name stays.
  EXPECT_EQ(box.read(kPolicy),
            policy(kDiskNode + "<wireless><blacklist><ssid>Office Net</ssid></blacklist>"
                               "</wireless>"));

  // Refusals: already listed, not listed (in any letter case), also as dry runs.
  std::string before = *box.read(kPolicy);
  // The list now holds Office Net alone. Network names are compared exactly, unlike serials, so
  // "office net" is not found; cafe was removed above, and its dry run fails just as the real
  // command would.
  for (auto args : std::vector<std::vector<std::string>>{
           {"block", "Office Net"}, {"unblock", "office net"}, {"unblock", "cafe", "--dry-run"}}) {
    args.insert(args.begin(), "wireless");
    RunResult r = ctl(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("the wireless blacklist"), std::string::npos) << r.err;
    EXPECT_EQ(box.read(kPolicy), before);
  }
}

// A policy node whose escaped serial is damaged: every command that reads the nodes goes on,
// the damaged escape standing for its own text.
TEST_F(DeviceCommands, ADamagedEscapeInAPolicySerialIsText) {
  // The fourth-last field is the text \xZZ, which looks like an escape but has no hex digits. The
  // device is at a new port, so its authorized file has to be added as well.
  box.write(kDeviceInfo, std::string(kDevices) + "1#5e#ef#Pad#Maker#\\xZZ#4-1#0#\n");
  box.write(std::string(kDriver) + "/4-1/authorized", "x");
  // Two kinds of damage: an escape whose digits are not hex, and one that ends after a single
  // digit. The first node belongs to the device just added, 5e = 94 and ef = 239.
  box.write(kPolicy,
            policy(kDiskNode + escaped_device_node("94", "239", "\\xZZ", "Maker_Pad", "1", "0") +
                   escaped_device_node("77", "88", "\\x1", "Gone")));
  RunResult listed = ctl({"devices"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // "blocked" shows that the node was matched to the device. The listing prints a backslash as
  // two, so a serial that holds the text \xZZ cannot be mistaken for an escaped byte.
  EXPECT_NE(listed.out.find("4-1        005e:00ef blocked  1    \\\\xZZ"), std::string::npos)
      << listed.out;
  // The first two commands are about other devices and must get past the damaged nodes; the last
  // two choose a damaged node itself.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"block", "1-1"}, {"allow", "1-2"}, {"allow", "4-1"}, {"forget", "4d:58"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
  }
  // The damaged node is the device's own node: allowed in place, the other one forgotten.
  std::string after = box.read(kPolicy).value_or("");
  EXPECT_NE(after.find(escaped_device_node("94", "239", "\\xZZ", "Maker_Pad", "1", "1")),
            std::string::npos)
      << after;
  // The first and the last occurrence are the same one, so allowing the device did not add a
  // second node beside the damaged one.
  EXPECT_EQ(after.find("<dev_pid>94</dev_pid>"), after.rfind("<dev_pid>94</dev_pid>")) << after;
  EXPECT_EQ(after.find("<dev_pid>77</dev_pid>"), std::string::npos) << after;
}

// Texts from devices and the policy (serials, names, network names) and the operands are shown
// with their control characters escaped, C1 ones (U+0080..U+009F, one-byte CSI among them) too.
TEST_F(DeviceCommands, ControlCharactersAreShownEscaped) {
  // The bytes c2 9b are U+009B in UTF-8. The literals are split after them because a C++ hex
  // escape takes in all the hex digits that follow: \x9b with the 2 of "2J" behind it would be
  // read as one escape.
  box.write(kDeviceInfo,
            "1#5e#ef#P\xc2\x9b"
            "2J#Maker#S\xc2\x9b"
            "1m#4-1#0#\n");
  // The name also holds c3 a9, an accented letter, to show that ordinary text beyond ASCII is
  // printed as it is.
  box.write(kPolicy, policy("<wireless><blacklist><ssid>caf\xc2\x9b"
                            "2J\xc3\xa9</ssid>"
                            "</blacklist></wireless>"));
  RunResult devices = ctl({"devices"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_NE(devices.out.find("S\\xc2\\x9b1m"), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("Maker_P\\xc2\\x9b2J"), std::string::npos) << devices.out;
  RunResult shown = ctl({"wireless", "list"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "caf\\xc2\\x9b2J\xc3\xa9\n");
  // JSON requires escapes for control characters below U+0020, not for U+009B, so this form keeps
  // the name's bytes for programs to read.
  RunResult json = ctl({"wireless", "list", "--json"});
  EXPECT_EQ(json.out,
            "{\"blocked\":[\"caf\xc2\x9b"
            "2J\xc3\xa9\"]}\n");
  RunResult blocked = ctl({"wireless", "block",
                           "n\xc2\x9b"
                           "2J"});
  EXPECT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_EQ(blocked.out, "blocked n\\xc2\\x9b2J\n");
  // The name is listed by now, so the second attempt is refused, and the error text has to escape
  // it as well.
  RunResult again = ctl({"wireless", "block",
                         "n\xc2\x9b"
                         "2J"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.find("\xc2\x9b"), std::string::npos) << again.err;
  // The positive checks above would still pass if the raw bytes appeared elsewhere in the same
  // output; this rules that out.
  for (const RunResult* r : {&devices, &shown, &blocked}) {
    EXPECT_EQ(r->out.find("\xc2\x9b"), std::string::npos) << r->out;
  }
}

// With no policy file, blocking a network has to create one that holds the list and nothing else.
TEST_F(DeviceCommands, WirelessBlockOnAFreshSystemCreatesThePolicy) {
  std::filesystem::remove(box.host(kPolicy));
  RunResult r = ctl({"wireless", "block", "<&>"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Characters that are markup in XML are stored as entities, and the listing below turns them
  // back into the name as it was given.
  EXPECT_EQ(box.read(kPolicy),
            policy("<wireless><blacklist><ssid>&lt;&amp;&gt;</ssid></blacklist></wireless>"));
  EXPECT_EQ(ctl({"wireless", "list"}).out, "<&>\n");
}

// --- services, rfkill ----------------------------------------------------------------------------

TEST_F(DeviceCommands, ServiceSwitchesRunTheLibrarysCommands) {
  TempDir changes;
  // The overlay has to be in place before the files below are written, as they go to paths under
  // /usr. Where it cannot be mounted the test is skipped.
  if (!devctl_test::overlay_usr(box, changes)) GTEST_SKIP() << "cannot mount an overlay over /usr";
  box.write("/usr/bin/systemctl", devctl_test::systemctl_script(0), 0755);
  // The daemon's file is what the switch looks at and changes: present with mode 0755, the printer
  // service counts as on.
  box.write("/usr/sbin/cupsd", "#!/bin/sh\n", 0755);

  RunResult dry = ctl({"service", "printer", "off", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "would run /usr/bin/systemctl stop cups.service\n"
            "would run /usr/bin/chmod 000 /usr/sbin/cupsd\n");
  EXPECT_FALSE(box.exists("/tmp/systemctl.log"));
  EXPECT_EQ(devctl_test::mode_of(box.host("/usr/sbin/cupsd")), 0755);

  RunResult on = ctl({"service", "printer", "on", "--dry-run"});
  // The dry run above left the service on, so there is no command to plan here.
  EXPECT_EQ(on.out, "printer is on already\n");

  RunResult off = ctl({"service", "printer", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  // The output is compared byte for byte, including the place where two messages run together
  // without a newline between them.
  EXPECT_EQ(off.out,
            "devctl-debug: access cupsd =0\n"
            "devctl-debug: stop_cups_service_cmd, ret = 0"
            "devctl-debug: chmod_000_cmd, ret = 0\n");
  EXPECT_EQ(box.read("/tmp/systemctl.log"), "stop cups.service mode=755\n");
  // Mode 0 is the visible result of the chmod step: the service is stopped, and its program can
  // then no longer be executed.
  EXPECT_EQ(devctl_test::mode_of(box.host("/usr/sbin/cupsd")), 0);

  // Bluetooth without its daemon is off already: nothing runs.
  RunResult bt = ctl({"service", "bluetooth", "off"});
  EXPECT_EQ(bt.status, 0);
  EXPECT_EQ(bt.out, "devctl-debug: access bluetoothd =-1\n\n");
  // The log still holds the single line from the printer, so the bluetooth switch called nothing.
  EXPECT_EQ(box.read("/tmp/systemctl.log"), "stop cups.service mode=755\n");
}

TEST_F(DeviceCommands, RfkillResetWritesEveryStateFile) {
  const std::string hci = "/sys/class/bluetooth/hci0";
  // The state starts as 1 and should end as 1, so the final value alone would not show a reset;
  // the check below looks at the separate writes.
  box.write(hci + "/rfkill1/state", "1");
  box.write(hci + "/rfkill1/name", "hci0");

  RunResult dry = ctl({"rfkill", "reset", "--dry-run"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, "would write 0, then 1, to " + hci + "/rfkill1/state\n");
  EXPECT_EQ(box.read(hci + "/rfkill1/state"), "1");

  RunResult r = ctl({"rfkill", "reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each write is ten bytes long, the digit and nine NULs. In this plain file the second write
  // lands behind the first, so the content shows both values and their order.
  EXPECT_EQ(box.read(hci + "/rfkill1/state"),
            std::string("0") + std::string(9, '\0') + "1" + std::string(9, '\0'));

  std::filesystem::remove_all(box.host("/sys/class/bluetooth"));
  // Without the bluetooth directory there is nothing to reset, and the command fails. Its message
  // goes to standard output and has no newline.
  RunResult none = ctl({"rfkill", "reset"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "opendir (/sys/class/bluetooth) fail");
}

// --- network interface -------------------------------------------------------------------------

TEST_F(DeviceCommands, NetifBringsAVirtualInterfaceUpAndDown) {
  // The whole command line, in a network namespace of its own with an inert interface d0.
  auto in_netns = [&](std::vector<std::string> args) {
    // The codes 90, 91 and 93 mark a step of the test's own that failed. They lie far above the
    // command's 0, 1 and 2, so the caller can tell the two apart.
    return box.run_fn([args] {
      // The new namespace comes before the interface is made, so that d0 is created and switched
      // there and not among the host's interfaces.
      if (::unshare(CLONE_NEWNET) != 0) return 90;
      // An ifb interface is tried when a dummy one cannot be created; either will do, as just its
      // up flag is used.
      if (std::system("ip link add d0 type dummy 2>/dev/null || ip link add d0 type ifb") != 0)
        return 91;
      std::vector<std::string> words = args;
      words.insert(words.begin(), "halvoctl");
      // The pointers refer to the strings in `words`, which must not grow or move after this. The
      // closing null pointer is what main would get as well.
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      // The command runs in this process, so it sees the namespace just entered.
      int status = ctl::run_halvoctl(static_cast<int>(words.size()), argv.data());
      // The ioctl needs some socket to work on, and one opened here belongs to the new namespace,
      // where d0 is.
      util::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifreq req{};
      std::snprintf(req.ifr_name, sizeof req.ifr_name, "d0");
      if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return 93;
      // The flag is read back from the kernel and printed behind the command's own output, so the
      // tests see what happened to the interface and not just what was reported.
      std::printf("up=%d\n", (req.ifr_flags & IFF_UP) != 0);
      return status;
    });
  };
  // The first run doubles as a check that the system can do this at all; where it cannot, the test
  // is skipped.
  RunResult probe = in_netns({"netif", "d0", "down"});
  if (probe.status >= 90) GTEST_SKIP() << "no virtual interface in a network namespace";
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "disable\nup=0\n");

  // Every run makes its own namespace and its own d0, so nothing carries over from the run before.
  RunResult up = in_netns({"netif", "d0", "up"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "enable\nup=1\n");

  RunResult dry = in_netns({"netif", "d0", "up", "--dry-run"});
  EXPECT_EQ(dry.status, 0);
  // The last five characters are the line that the helper adds. The interface is still down, so
  // the dry run did not raise it.
  EXPECT_EQ(dry.out.substr(dry.out.size() - 5), "up=0\n") << dry.out;
  // Only the start of the plan is compared, because the flag values depend on the kind of
  // interface that was created.
  EXPECT_EQ(dry.out.find("would set the flags of d0 from 0x"), 0u) << dry.out;

  // The name is well formed, so this is a failed command with status 1 and not a usage error.
  RunResult missing = in_netns({"netif", "nosuch0", "up"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "halvoctl: no network interface nosuch0\n");
}

// --- PCI -----------------------------------------------------------------------------------------

class PciCommands : public ::testing::Test {
 protected:
  // Two controllers with one disk each to start with: sdb is behind the first, and sda, which
  // holds the root file system, is behind the second.
  const std::string scsi = "/sys/devices/pci0000:00/0000:00:10.0/";
  const std::string sata = "/sys/devices/pci0000:00/0000:00:1f.2/";

  void SetUp() override {
    REQUIRE_SYSTEM(box);
    devctl_test::install_lsblk(box, scripts);
    box.write(sata + "class", "0x010601\n");
    box.write(sata + "remove", "");
    // The disk's directory lies below that of its controller, as in the real sysfs, and this
    // nesting is what ties sda to 0000:00:1f.2.
    box.mkdir(sata + "ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1");
    box.write(scsi + "class", "0x010000\n");
    box.write(scsi + "remove", "");
    box.mkdir(scsi + "host2/target2:0:0/2:0:0:0/block/sdb/sdb1");
    box.mkdir("/sys/bus/pci/devices");
    // The links are relative, as in sysfs: three levels up from /sys/bus/pci/devices is /sys,
    // where the device tree starts.
    box.symlink("../../../devices/pci0000:00/0000:00:10.0", "/sys/bus/pci/devices/0000:00:10.0");
    box.symlink("../../../devices/pci0000:00/0000:00:1f.2", "/sys/bus/pci/devices/0000:00:1f.2");
    box.write("/sys/bus/pci/rescan", "");
    // The root file system is on sda, behind the SATA controller.
    box.write("/etc/lsblk/inverse",
              "NAME        TYPE MOUNTPOINT\n"
              "sda1        part /\n"
              "\xe2\x94\x94\xe2\x94\x80sda       disk \n"
              "sdb1        part /data\n"
              "\xe2\x94\x94\xe2\x94\x80sdb       disk \n");
  }
  RunResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), testsupport::program("halvoctl"));
    return box.run(args);
  }
  // Both remove files are shown together, so a check on one controller also shows whether the
  // other was touched. A missing file reads as "?", apart from an empty one.
  std::string removals() const {
    return "sata=" + box.read(sata + "remove").value_or("?") +
           " scsi=" + box.read(scsi + "remove").value_or("?");
  }
  // Members are destroyed in reverse order, so the sandbox goes before the directory of scripts
  // that was installed into it.
  TempDir scripts;
  Sandbox box;
};

// This controller carries sdb, which is mounted at /data and not at the root, so it may go.
TEST_F(PciCommands, RemoveWritesTheDevicesRemoveFile) {
  RunResult dry = ctl({"pci", "remove", "0000:00:10.0", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "would write 1 to " + scsi + "remove\n");
  EXPECT_EQ(removals(), "sata= scsi=");

  RunResult r = ctl({"pci", "remove", "0000:00:10.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed 0000:00:10.0\n");
  EXPECT_EQ(removals(), "sata= scsi=1");
}

// 0000:00:11.0 is a valid address without a device, so it gets past the operand check and fails
// later, with status 1.
TEST_F(PciCommands, RemoveRefusesTheRootDisksControllerAndAbsentDevices) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"pci", "remove", "0000:00:1f.2"},
       "devctl_remove_pci_address: 0000:00:1f.2 carries the disk of the root file system, it "
       "stays\n"},
      {{"pci", "remove", "0000:00:1f.2", "--dry-run"},
       "devctl_remove_pci_address: 0000:00:1f.2 carries the disk of the root file system, it "
       "stays\n"},
      {{"pci", "remove", "0000:00:11.0"},
       "devctl_remove_pci_address: no PCI device 0000:00:11.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = ctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(removals(), "sata= scsi=");
  }
  // When the root file system's disks cannot be told, nothing goes.
  box.write("/etc/lsblk/inverse", "NAME TYPE MOUNTPOINT\n");
  // The listing has a header and no rows. The same removal succeeds in the test above, so it is
  // the missing knowledge of the root disks that stops it here.
  RunResult unknown = ctl({"pci", "remove", "0000:00:10.0"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "devctl_remove_pci_address: the disks of the root file system cannot be told, "
            "0000:00:10.0 stays\n");
  EXPECT_EQ(removals(), "sata= scsi=");
}

// The rescan file receives "1" with a newline, while the remove file gets the digit alone; both
// are compared exactly.
TEST_F(PciCommands, Rescan) {
  RunResult dry = ctl({"pci", "rescan", "--dry-run"});
  EXPECT_EQ(dry.out, "would write 1 to /sys/bus/pci/rescan\n");
  EXPECT_EQ(box.read("/sys/bus/pci/rescan"), "");
  RunResult r = ctl({"pci", "rescan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.read("/sys/bus/pci/rescan"), "1\n");
}

// --- storage -------------------------------------------------------------------------------------

// The sandbox has no USB bus: the pass finds no device and says so, also as a dry run.
TEST_F(DeviceCommands, StorageReattachWithoutUsbDevices) {
  // The dry run is expected to fail in the same way, so a plan is not reported where the real
  // command could do nothing.
  for (auto args : std::vector<std::vector<std::string>>{{"storage", "reattach"},
                                                         {"storage", "reattach", "--dry-run"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("halvoctl: the USB storage devices were not reattached\n"),
              std::string::npos)
        << r.err;
  }
}

// block goes on to unbind a device whose authorisation cannot be written (the kernel refuses
// the write), and fails naming the step that failed; the same for an unbind that fails after
// the device was deauthorised.
TEST_F(DeviceCommands, BlockUnbindsWhenDeauthorisingFailsAndNamesTheFailedStep) {
  // /dev/full can be opened but refuses data with "no space left", so the failure comes from the
  // write itself and not from a missing file.
  box.bind("/dev/full", std::string(kDriver) + "/1-1/authorized");
  RunResult r = ctl({"block", "1-1"});
  EXPECT_EQ(r.status, 1);
  // The closing "blocked" line is absent: it is printed when the whole command has succeeded.
  EXPECT_EQ(r.out, kNoModule);
  EXPECT_EQ(r.err,
            "devctl_xml_set_authorized: write failed\n"
            "halvoctl: 001f:00ab SN01 at 1-1 could not be deauthorised on the USB bus\n");
  EXPECT_EQ(driver("unbind"), "1-1");
  // The policy keeps the new perm although a step on the bus failed.
  EXPECT_EQ(box.read(kPolicy), policy(device_node("31", "171", "SN01", "Maker_Disk", "1", "0") +
                                      kStickNode + kAbsentNode));

  // Without the file the unbind step cannot succeed. The stick at 1-2 still has a normal
  // authorized file, which reads 0 below, so deauthorising came first.
  std::filesystem::remove(box.host(std::string(kDriver) + "/unbind"));
  RunResult unbind = ctl({"block", "1-2"});
  EXPECT_EQ(unbind.status, 1);
  EXPECT_EQ(unbind.err,
            "devctl_xml_write_bind_unbind: write usb unbind file failed\n"
            "halvoctl: 002a:00ab SN02 at 1-2 could not be unbound on the USB bus\n");
  EXPECT_EQ(driver("1-2/authorized"), "0");
}

// A serial of 127 bytes, as many as the policy keeps, names its device; 128 bytes name none and
// are refused as a usage error.
TEST_F(DeviceCommands, ASerialOf127BytesNamesADevice) {
  const std::string serial(127, 'L');
  // The ids 5d and ef appear in the policy as 93 and 239. The device list has to carry the whole
  // serial, or the operand would not match it.
  box.write(kDeviceInfo, std::string(kDevices) + "1#5d#ef#Stick#Long#" + serial + "#4-1#0#\n");
  box.write(std::string(kDriver) + "/4-1/authorized", "x");
  RunResult r = ctl({"block", "5d:ef:" + serial});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kNoModule) + "blocked 005d:00ef " + serial + " at 4-1\n");
  EXPECT_EQ(box.read(kPolicy), policy(kDiskNode + kStickNode + kAbsentNode +
                                      device_node("93", "239", serial, "Long_Stick", "1", "0")));
  EXPECT_EQ(driver("unbind"), "4-1");
  EXPECT_EQ(driver("4-1/authorized"), "0");

  std::string before = state();
  // One more byte makes 128. It is refused before any device is looked up, hence status 2 and no
  // change.
  RunResult longer = ctl({"allow", "5d:ef:" + serial + "L"});
  EXPECT_EQ(longer.status, 2);
  EXPECT_NE(longer.err.find("Usage: halvoctl"), std::string::npos) << longer.err;
  EXPECT_EQ(state(), before);
}

// A serial that holds an encoded UTF-16 surrogate, an overlong encoding or a code point past
// U+10FFFF is no XML text: it is stored escaped, and the device finds its node again. The code
// points just outside the surrogates, and the first of each encoded length, are text and stored
// as they are.
TEST_F(DeviceCommands, SerialsThatAreNoXmlTextAreStoredEscaped) {
  struct Case {
    const char* port;
    std::string serial;
    std::string stored;  // the escaped text, or empty: stored as it is
  };
  // The surrogates U+D800 to U+DFFF would be the bytes ed a0 80 to ed bf bf, so ed 9f bf just
  // below and ee 80 80 just above are ordinary characters. Likewise c2 80, e0 a0 80 and f0 90 80
  // 80 are the lowest values that need two, three and four bytes; a smaller value in that many
  // bytes is overlong.
  const Case cases[] = {
      {"5-1", "S\xed\xa0\x80", "S\\xed\\xa0\\x80"},           // U+D800
      {"5-2", "S\xed\xbf\xbf", "S\\xed\\xbf\\xbf"},           // U+DFFF
      {"5-3", "S\xc1\xbf", "S\\xc1\\xbf"},                    // U+007F in two bytes
      {"5-4", "S\xe0\x9f\xbf", "S\\xe0\\x9f\\xbf"},           // U+07FF in three
      {"5-5", "S\xf0\x8f\xbf\xbf", "S\\xf0\\x8f\\xbf\\xbf"},  // U+FFFF in four
      {"5-6", "S\xf4\x90\x80\x80", "S\\xf4\\x90\\x80\\x80"},  // U+110000
      {"5-7", "S\xed\x9f\xbf", ""},                           // U+D7FF
      {"5-8", "S\xee\x80\x80", ""},                           // U+E000
      {"5-9", "S\xc2\x80", ""},                               // U+0080
      {"6-1", "S\xe0\xa0\x80", ""},                           // U+0800
      {"6-2", "S\xf0\x90\x80\x80", ""},                       // U+10000
  };
  // The expected policy starts with the nodes from SetUp and grows in the order of the cases,
  // which is the order in which the devices are allowed below.
  std::string info, nodes = kDiskNode + kStickNode + kAbsentNode;
  for (const Case& c : cases) {
    // All cases share the ids 6e:ef, so the commands name their device by port. The id 6e is 110
    // in the policy.
    info += "1#6e#ef#Key#Maker#" + c.serial + "#" + c.port + "#0#\n";
    box.write(std::string(kDriver) + "/" + c.port + "/authorized", "x");
    nodes += c.stored.empty() ? device_node("110", "239", c.serial, "Maker_Key", "1", "1")
                              : escaped_device_node("110", "239", c.stored, "Maker_Key");
  }
  // This replaces the five usual devices; their nodes stay in the policy.
  box.write(kDeviceInfo, info);
  for (const Case& c : cases) {
    RunResult r = ctl({"allow", c.port});
    EXPECT_EQ(r.status, 0) << c.port << r.err;
  }
  EXPECT_EQ(box.read(kPolicy), policy(nodes));
  for (const Case& c : cases) {
    // The second round has to match the raw serial from the device list with the stored form. If
    // an escaped serial were not recognised, the device would get a second node.
    RunResult again = ctl({"allow", c.port});
    EXPECT_EQ(again.status, 0) << c.port << again.err;
    EXPECT_EQ(again.out.find("the policy already allows 006e:00ef "), 0u) << again.out;
  }
  EXPECT_EQ(box.read(kPolicy), policy(nodes));
}

// The root file system several levels down the inverse tree (a crypt device on LVM on a
// partition; LVM on two partitions; LVM on a mirror of two partitions): its disks are found at
// any depth whichever way the levels are drawn, and only their controller stays.
TEST_F(PciCommands, RootDisksSeveralLevelsDownTheTree) {
  // A second disk behind the SATA controller, so that in the trees with two partitions both root
  // disks belong to the controller that must stay.
  box.mkdir(sata + "ata2/host1/target1:0:0/1:0:0:0/block/sdc/sdc2");
  // sdb is listed in every tree as a disk that does not lead to the root, so its controller must
  // remain removable.
  const std::string data =
      "sdb1          part  /data\n"
      "\xe2\x94\x94\xe2\x94\x80sdb         disk  \n";
  // The bytes draw the branches: e2 94 94 is a corner, e2 94 9c a tee, e2 94 82 a vertical line
  // and e2 94 80 a horizontal one. Indentation and lines vary with depth, so a name has to be
  // found behind any mix of them.
  const char* trees[] = {
      "root          crypt /\n"
      "\xe2\x94\x94\xe2\x94\x80vg-root     lvm   \n"
      "  \xe2\x94\x94\xe2\x94\x80sda2      part  \n"
      "    \xe2\x94\x94\xe2\x94\x80sda     disk  \n",
      "vg-root       lvm   /\n"
      "\xe2\x94\x9c\xe2\x94\x80sda2        part  \n"
      "\xe2\x94\x82 \xe2\x94\x94\xe2\x94\x80sda       disk  \n"
      "\xe2\x94\x94\xe2\x94\x80sdc2        part  \n"
      "  \xe2\x94\x94\xe2\x94\x80sdc       disk  \n",
      "vg-root       lvm   /\n"
      "\xe2\x94\x94\xe2\x94\x80md0         raid1 \n"
      "  \xe2\x94\x9c\xe2\x94\x80sdc2      part  \n"
      "  \xe2\x94\x82 \xe2\x94\x94\xe2\x94\x80sdc     disk  \n"
      "  \xe2\x94\x94\xe2\x94\x80sda2      part  \n"
      "    \xe2\x94\x94\xe2\x94\x80sda     disk  \n",
  };
  for (const char* tree : trees) {
    SCOPED_TRACE(tree);
    // The file is emptied for each tree; otherwise the "1" from the round before would satisfy the
    // check at the end.
    box.write(scsi + "remove", "");
    box.write("/etc/lsblk/inverse", std::string("NAME          TYPE  MOUNTPOINT\n") + tree + data);
    RunResult kept = ctl({"pci", "remove", "0000:00:1f.2"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err,
              "devctl_remove_pci_address: 0000:00:1f.2 carries the disk of the root file system, "
              "it stays\n");
    RunResult removed = ctl({"pci", "remove", "0000:00:10.0"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // The SATA file is still empty after its refused removal, and the other controller was removed
    // under the same listing, so the refusal is not a general one.
    EXPECT_EQ(removals(), "sata= scsi=1");
  }
}

}  // namespace
