// halvo-dinit as a whole: its command line and device registration run in a sandbox with the
// kernel's device list, the policy file and the usb driver's files at their real paths; and
// init_devctl against a stand-in for the module that answers the announcements.
#include <gtest/gtest.h>

#include <filesystem>

#include "dinit/init_devctl.hpp"
#include "tests/devctl/netlink_stand_in.hpp"
#include "tests/devctl/write_log.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/usb_driver.hpp"

namespace devctl {
namespace {

using namespace devctl::testing;
using namespace std::chrono_literals;
using testsupport::RunResult;
using testsupport::Sandbox;

constexpr char kDeviceInfo[] = "/sys/kernel/security/halvo/device_info";
constexpr char kPolicy[] = "/etc/halvo/devctl/devctl.xml";
constexpr const char* kDriver = testsupport::kUsbDriver;
constexpr char kUsage[] = "Usage: \n\t halvo-dinit --init-devctl\n\t --help: show this info\n";

// Three devices: a disk, a stick without a name, and a camera whose qualifier is missing.
constexpr char kThreeDevices[] =
    "1#1f#ab#Disk#Maker#SN01#1-1#0#\n"
    "0#99#99#Hub#Root#(null)#usb1#0#\n"
    "2#2a#ab#(null)#Vendor#SN02#1-2#1#\n"
    "3#3b#cd#Cam#(null)#(null)#2-1#0#\n";

// The list gives ids in hex and the policy holds them in decimal: 1f is 31, ab is 171, 2a is 42,
// 3b is 59 and cd is 205. Maker and name are joined as Maker_Disk; without a name the result is
// "unknown", and without a maker the name stands alone, as in Cam. The Hub line, which starts with
// 0, leaves no record.
const std::string kThreeNodes = device_node("31", "171", "SN01", "Maker_Disk", "1", "1") +
                                device_node("42", "171", "SN02", "unknown", "2", "1") +
                                device_node("59", "205", "(null)", "Cam", "3", "1");

class DinitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(box);
    testsupport::put_usb_driver(box, {"1-1", "1-2"}, "0");
    // Only the directory is made. Tests that need an existing policy write one themselves; the
    // others start with no file at all.
    box.mkdir("/etc/halvo/devctl");
  }

  RunResult dinit(std::vector<std::string> args) const {
    // The program's path goes in front because box.run takes a whole command line, with the
    // program as its first element.
    args.insert(args.begin(), testsupport::program("halvo-dinit"));
    return box.run(args);
  }

  std::string policy_file() const { return box.read(kPolicy).value_or("<missing>"); }
  std::string driver_file(const std::string& rel) const {
    return testsupport::usb_driver_file(box, rel);
  }

  Sandbox box;
};

// A help or unknown option wins over --init-devctl wherever it stands. The device list is in place
// on purpose: had registration run, it would have created the policy file, whose absence is
// checked for each line.
TEST_F(DinitTest, UsageWithoutRegistering) {
  box.write(kDeviceInfo, kThreeDevices);
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-h"},
      {"--help"},
      {"--init-devctl", "--help"},
      {"--help", "--init-devctl"},
      {"--init-devctl", "--bogus"},
      {"-x", "--init-devctl"},
      {"devices"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = dinit(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_FALSE(box.exists(kPolicy));
  }
  EXPECT_NE(dinit({"--bogus"}).err.find("bogus"), std::string::npos)
      << "the parser's own complaint is missing";
}

TEST_F(DinitTest, FreshSystemRecordsEveryDeviceButCannotAnnounce) {
  box.write(kDeviceInfo, kThreeDevices);
  RunResult r = dinit({"--init-devctl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // No module here: the protocol does not exist, so no device is announced or bound.
  const std::string no_socket =
      "communicate_with_kernel: can't create netlink socket: Protocol not supported\n";
  // Looked up as one block, so the order of the three devices and the pairing of each socket error
  // with its device are checked, while other messages may surround it.
  EXPECT_NE(r.err.find(
                no_socket +
                "send device to kernel failed, pid = 31, vid = 171, serial = "
                "SN01\n" +
                no_socket + "send device to kernel failed, pid = 42, vid = 171, serial = SN02\n" +
                no_socket + "send device to kernel failed, pid = 59, vid = 205, serial = (null)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("add device to xml failed"), std::string::npos) << r.err;
  // A failed announcement does not take the record back: all three devices are in the policy.
  EXPECT_EQ(policy_file(), policy(kThreeNodes));
  EXPECT_EQ(driver_file("bind"), "");
  EXPECT_EQ(driver_file("1-1/authorized"), "0");

  // A second run finds every device recorded and leaves it alone.
  RunResult again = dinit({"--init-devctl"});
  EXPECT_EQ(again.status, 0);
  // No socket errors this time: a device that cannot be added, here because it is already
  // recorded, is not announced either.
  EXPECT_EQ(again.err,
            "add device to xml failed, pid = 31, vid = 171, serial = SN01\n"
            "add device to xml failed, pid = 42, vid = 171, serial = SN02\n"
            "add device to xml failed, pid = 59, vid = 205, serial = (null)\n");
  EXPECT_EQ(policy_file(), policy(kThreeNodes));
}

// A second registration pass would find the device recorded and print "add device to xml failed",
// so the exact error text shows there was one pass. The stray word is accepted next to the option,
// whereas a lone "devices" only brings up the usage.
TEST_F(DinitTest, RepeatedOptionAndOtherArgumentsRegisterOnce) {
  box.write(kDeviceInfo, "1#1f#ab#Disk#Maker#SN01#1-1#0#\n");
  box.write(kPolicy, policy(""));
  RunResult r = dinit({"--init-devctl", "extra", "--init-devctl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "communicate_with_kernel: can't create netlink socket: Protocol not supported\n"
            "send device to kernel failed, pid = 31, vid = 171, serial = SN01\n");
  EXPECT_EQ(policy_file(), policy(device_node("31", "171", "SN01", "Maker_Disk", "1", "1")));
}

// The two lines differ in port and in the case of the serial, and still count as one device. The
// first spelling, SN01, is the one kept.
TEST_F(DinitTest, EqualDevicesAreRecordedOnce) {
  box.write(kDeviceInfo,
            "1#1f#ab#Disk#Maker#SN01#1-1#0#\n"
            "1#1f#ab#Disk#Maker#sn01#1-2#0#\n");
  box.write(kPolicy, policy(""));
  RunResult r = dinit({"--init-devctl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("add device to xml failed, pid = 31, vid = 171, serial = sn01\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(policy_file(), policy(device_node("31", "171", "SN01", "Maker_Disk", "1", "1")));
}

// The first list holds a line starting with 0, a blank line and a line whose first field is empty;
// all are passed over without a message. An empty list is equally silent, and only a missing one
// is reported, still with status 0.
TEST_F(DinitTest, NothingToDo) {
  struct Case {
    const char* device_info;  // null: no device list
    const char* err;
  };
  const Case cases[] = {
      {"0#1f#ab#Disk#Maker#SN01#1-1#0#\n\n#1#2#x#y#z#1-1#0#\n", ""},
      {"", ""},
      {nullptr, "devctl_xml_read_sys_devinfo: open device sysfile failed\n"},
  };
  box.write(kPolicy, policy(""));
  for (const Case& c : cases) {
    if (c.device_info) {
      box.write(kDeviceInfo, c.device_info);
    } else {
      // The list written for the previous case is still in the sandbox and has to go before this
      // one can run without it.
      std::filesystem::remove(box.host(kDeviceInfo));
    }
    RunResult r = dinit({"--init-devctl"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(policy_file(), policy(""));
  }
}

TEST_F(DinitTest, PolicyOfAnotherKindIsLeftAlone) {
  box.write(kDeviceInfo, "1#1f#ab#Disk#Maker#SN01#1-1#0#\n");
  box.write(kPolicy, "<?xml version=\"1.0\"?>\n<rules/>\n");
  RunResult r = dinit({"--init-devctl"});
  EXPECT_EQ(r.status, 0);
  // The device could not be recorded, so no netlink error follows: the announcement was not tried.
  EXPECT_EQ(r.err,
            "devctl_xml_add_perm: document of wrong type,root node != devctl_root\n"
            "add device to xml failed, pid = 31, vid = 171, serial = SN01\n");
  EXPECT_EQ(policy_file(), "<?xml version=\"1.0\"?>\n<rules/>\n");
}

// The whole road of a device with a module that answers: recorded, announced, bound and
// authorised, in that order; a device whose announcement gets no answer is not bound.
TEST_F(DinitTest, RegistersWithAnsweringModule) {
  box.write(kDeviceInfo,
            "1#1f#ab#Disk#Maker#SN01#1-1#0#\n"
            "1#2f#ab#Quiet#Maker#SN09#1-9#0#\n"
            "2#2a#ab#(null)#Vendor#SN02#1-2#1#\n"
            "3#3b#cd#Cam#(null)#(null)#2-1#0#\n"
            "1#1f#ab#Disk#Maker#SN01#1-1#0#\n");
  // Replies are used in order, one for each announcement. Five lines are listed but four replies
  // suffice, because the last line repeats the first and fails at the policy. The second device
  // gets no reply and runs into the 500 ms limit.
  NetlinkStandIn module({{"succeeded"}, {"", /*reply=*/false}, {"denied"}, {"succeeded"}});
  ASSERT_TRUE(module.ok());
  NetlinkEndpoint endpoint = module.endpoint(500ms);
  RunResult r = box.run_fn([&] {
    // Directory 1-9 is not watched, but a bind of that device would still show as one more "bind"
    // line from the driver directory.
    WriteLog log(kDriver, {"", "1-1", "1-2"});
    dinit::init_devctl(endpoint);
    for (const std::string& w : log.writes()) std::printf("%s\n", w.c_str());
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  // Three binds for four announced devices: 1-9 got no answer and was skipped. The answer "denied"
  // is printed but does not hold back 1-2, which is bound and authorised. Device 2-1 is bound,
  // then fails because it has no authorized file.
  EXPECT_EQ(r.out, "bind\n1-1/authorized\nbind\n1-2/authorized\nbind\n");
  EXPECT_EQ(r.err,
            "communicate_with_kernel: recvfrom failed: Connection timed out\n"
            "send device to kernel failed, pid = 47, vid = 171, serial = SN09\n"
            "communicate_with_kernel: Got response: denied\n"
            "devctl_xml_write_bind_unbind: open sys_authorize failed\n"
            "bind device failed, pid = 59, vid = 205, serial = (null)\n"
            "add device to xml failed, pid = 31, vid = 171, serial = SN01\n");
  // Each bind replaces the file's content, so only the last device bound is left in it.
  EXPECT_EQ(driver_file("bind"), "2-1");
  EXPECT_EQ(driver_file("1-1/authorized"), "1");
  EXPECT_EQ(driver_file("1-2/authorized"), "1");
  // Device 47 is here although it was never bound, since the record is made before the
  // announcement.
  EXPECT_EQ(policy_file(), policy(device_node("31", "171", "SN01", "Maker_Disk", "1", "1") +
                                  device_node("47", "171", "SN09", "Maker_Quiet", "1", "1") +
                                  device_node("42", "171", "SN02", "unknown", "2", "1") +
                                  device_node("59", "205", "(null)", "Cam", "3", "1")));

  std::vector<Received> got = module.wait();
  // Stops the test on a wrong count, as the loop uses the same index into the two four-element
  // arrays.
  ASSERT_EQ(got.size(), 4u);
  const uint32_t pids[] = {31, 47, 42, 59};
  const char* serials[] = {"SN01", "SN09", "SN02", "(null)"};
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& m = got[i].bytes;
    // Must hold before the copy below, which reads a whole request starting at byte 16.
    ASSERT_EQ(m.size(), 1016u);
    kernel_device_request req{};
    // The request follows the 16-byte netlink header. In that header the length takes bytes 0 to
    // 3, so byte 4, checked next, is the low byte of the message type on a little-endian machine.
    std::memcpy(&req, m.data() + 16, sizeof req);
    EXPECT_EQ(m[4], 13);
    EXPECT_EQ(req.dev_class, 0);
    EXPECT_EQ(req.usb_class, 0);
    EXPECT_EQ(req.pid, pids[i]);
    EXPECT_EQ(req.perm, 1);
    std::string serial(serials[i]);
    // The whole 128-byte field is compared, not just the text: after "SN01" the remaining 124
    // bytes must be zero, so leftovers from an earlier, longer serial would be caught.
    EXPECT_EQ(std::string(req.serial, sizeof req.serial),
              serial + std::string(128 - serial.size(), '\0'));
  }
}

}  // namespace
}  // namespace devctl
