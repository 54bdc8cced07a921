// The second node layout: devices by special number, pid and vid; "usb" nodes with a port.
#include <gtest/gtest.h>

#include <filesystem>

#include "devctl/policy_file.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/sandbox.hpp"

namespace devctl {
namespace {

using namespace devctl::testing;

class PolicySmTest : public PolicyFileTest {};

// Builds a request with dev_class 0, which the second layout stores as a "special" node identified
// by special number, pid and vid. The port of -1 stands for no port.
devctl_sm_request sm_device(int special, uint32_t pid, uint32_t vid, int perm) {
  return {.dev_class = 0,
          .usb_class = 0,
          .pid = pid,
          .vid = vid,
          .dev_special = special,
          .port_num = -1,
          .perm = perm};
}

// The device fields stay 0 because a class request is told apart by its two class indexes, and by
// its port when it asks for plain "usb" (dev_class 1, usb_class 0).
devctl_sm_request sm_class(int dev_class, int usb_class, int port, int perm) {
  return {.dev_class = dev_class,
          .usb_class = usb_class,
          .pid = 0,
          .vid = 0,
          .dev_special = 0,
          .port_num = port,
          .perm = perm};
}

// The order of the children is part of the layout: nodes are matched by position, so special
// number, pid and vid have to come first and perm fourth.
std::string sm_device_node(std::string_view special, std::string_view pid, std::string_view vid,
                           std::string_view perm) {
  return "<devctl_node dev_class=\"special\"><dev_special>" + std::string(special) +
         "</dev_special><dev_pid>" + std::string(pid) + "</dev_pid><dev_vid>" + std::string(vid) +
         "</dev_vid><perm>" + std::string(perm) + "</perm></devctl_node>";
}

// The type is fixed at 1, the index of the "usb" class. The port sits between type and perm; a
// node written without a port leaves that child out.
std::string port_node(std::string_view port, std::string_view perm) {
  return "<devctl_node dev_class=\"usb\"><type>1</type><port_num>" + std::string(port) +
         "</port_num><perm>" + std::string(perm) + "</perm></devctl_node>";
}

TEST_F(PolicySmTest, AddDeviceThenChangeItsPerm) {
  put(policy(""));
  devctl_sm_request req = sm_device(2, 31, 171, 0);
  ASSERT_EQ(devctl_sm_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(), policy(sm_device_node("2", "31", "171", "0")));
  ino_t before = inode(path);
  // 14 means that the node exists and already has the requested perm. A save puts a new file in
  // place of the old one, so an unchanged inode shows that nothing was saved.
  EXPECT_EQ(devctl_sm_xml_add_perm(&req, path), 14);
  EXPECT_EQ(inode(path), before) << "an unchanged perm was written";
  req.perm = 1;
  EXPECT_EQ(devctl_sm_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(), policy(sm_device_node("2", "31", "171", "1")));
  // Another special number is another device.
  devctl_sm_request other = sm_device(3, 31, 171, 1);
  EXPECT_EQ(devctl_sm_xml_add_perm(&other, path), 0);
  EXPECT_EQ(file(),
            policy(sm_device_node("2", "31", "171", "1") + sm_device_node("3", "31", "171", "1")));
}

TEST_F(PolicySmTest, PlainUsbNodesByPort) {
  put(policy(""));
  devctl_sm_request port3 = sm_class(1, 0, 3, 1);
  ASSERT_EQ(devctl_sm_xml_add_perm(&port3, path), 0);
  EXPECT_EQ(devctl_sm_xml_add_perm(&port3, path), 14);
  devctl_sm_request port4 = sm_class(1, 0, 4, 0);
  ASSERT_EQ(devctl_sm_xml_add_perm(&port4, path), 0);
  // The port is part of the identity: the request finds the node of port 3 and changes its perm
  // from 1 to 0 in place, ahead of the node of port 4.
  port3.perm = 0;
  ASSERT_EQ(devctl_sm_xml_add_perm(&port3, path), 0);
  EXPECT_EQ(file(), policy(port_node("3", "0") + port_node("4", "0")));

  // Without a port every call appends a node.
  put(policy(""));
  devctl_sm_request no_port = sm_class(1, 0, -1, 1);
  ASSERT_EQ(devctl_sm_xml_add_perm(&no_port, path), 0);
  // The same request again returns 0, not 14, since a request without a port is not matched
  // against the plain node already there.
  ASSERT_EQ(devctl_sm_xml_add_perm(&no_port, path), 0);
  EXPECT_EQ(file(), policy(class_node("usb", "1", "1") + class_node("usb", "1", "1")));
}

TEST_F(PolicySmTest, UsbClassNodesHaveNoOldPerm) {
  put(policy(""));
  devctl_sm_request cdrom = sm_class(1, 2, -1, 1);
  ASSERT_EQ(devctl_sm_xml_add_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(usb_node("usbcdrom", "2", "1")));
  EXPECT_EQ(devctl_sm_xml_add_perm(&cdrom, path), 14);
  cdrom.perm = 0;
  EXPECT_EQ(devctl_sm_xml_add_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(usb_node("usbcdrom", "2", "0")));
  // A first-layout drive node gets its perm changed, its oldperm left alone.
  put(policy(usb_node("usbharddrive", "1", "0", "1")));
  devctl_sm_request harddrive = sm_class(1, 1, -1, 1);
  // Only the perm goes from 0 to 1; the last value, the oldperm, stays 1.
  EXPECT_EQ(devctl_sm_xml_add_perm(&harddrive, path), 0);
  EXPECT_EQ(file(), policy(usb_node("usbharddrive", "1", "1", "1")));
}

TEST_F(PolicySmTest, ClassNodes) {
  put(policy(""));
  // Port 7 does not reach the file, because a class other than "usb" has no port child.
  devctl_sm_request cdrom = sm_class(5, 0, 7, 1);
  ASSERT_EQ(devctl_sm_xml_add_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(class_node("cdrom", "5", "1")));
  EXPECT_EQ(devctl_sm_xml_add_perm(&cdrom, path), 14);
  // A class that already has a node gets its perm changed here, whereas devctl_xml_add_perm
  // refuses such a request with -1.
  cdrom.perm = 0;
  EXPECT_EQ(devctl_sm_xml_add_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(class_node("cdrom", "5", "0")));
  // Both indexes are in range, but a USB class is accepted only below dev_class 1, so the pair is
  // refused and the file stays as it was.
  devctl_sm_request wrong = sm_class(2, 4, -1, 1);
  EXPECT_EQ(devctl_sm_xml_add_perm(&wrong, path), -1);
  EXPECT_EQ(file(), policy(class_node("cdrom", "5", "0")));
}

TEST_F(PolicySmTest, DeviceNeedsFourChildren) {
  const std::string short_node =
      "<devctl_node dev_class=\"special\"><dev_special>2</dev_special><dev_pid>31</dev_pid>"
      "<dev_vid>171</dev_vid></devctl_node>";
  put(policy(short_node));
  devctl_sm_request req = sm_device(2, 31, 171, 1);
  // The three identifying texts match, but there is no fourth child to hold the perm. The call
  // fails and neither completes the node nor appends a second one.
  EXPECT_EQ(devctl_sm_xml_add_perm(&req, path), -1);
  EXPECT_EQ(file(), policy(short_node));
}

TEST_F(PolicySmTest, FirstLayoutDeviceNodesAreNotMatched) {
  const std::string disk = device_node("31", "171", "SN01", "Maker_Disk", "1", "1");
  put(policy(disk));
  // By position, 31 and 171 match the disk's pid and vid, so the third text decides: "SN01" is not
  // "0", and a new node is appended. A conversion in the manner of atoi would read "SN01" as 0 and
  // take the disk for this device.
  devctl_sm_request req = sm_device(31, 171, 0, 1);
  ASSERT_EQ(devctl_sm_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(), policy(disk + sm_device_node("31", "171", "0", "1")));
  // ... unless its first three texts happen to read as special number, pid and vid.
  const std::string lookalike = device_node("2", "31", "171", "x", "1", "1");
  put(policy(lookalike));
  devctl_sm_request two = sm_device(2, 31, 171, 0);
  // The perm is written to the fourth child, which in a first-layout node is the display text: "x"
  // becomes "0", while the node's own perm and oldperm stay 1.
  EXPECT_EQ(devctl_sm_xml_add_perm(&two, path), 0);
  EXPECT_EQ(file(), policy(device_node("2", "31", "171", "0", "1", "1")));
}

TEST_F(PolicySmTest, AddOnAMissingFileCreatesIt) {
  devctl_sm_request req = sm_device(2, 31, 171, 0);
  // The first call only creates the file with an empty root and returns -1. The request is not
  // stored, so the caller has to repeat it.
  EXPECT_EQ(devctl_sm_xml_add_perm(&req, path), -1);
  EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<devctl_root/>\n");
  EXPECT_EQ(devctl_sm_xml_add_perm(&req, path), 0);
  EXPECT_EQ(devctl_sm_xml_add_perm(nullptr, path), -1);
}

TEST_F(PolicySmTest, RangeMessages) {
  struct Case {
    int dev_class, usb_class;
    bool remove;
    const char* message;
  };
  const Case cases[] = {
      {44, 0, false, "devctl_sm_xml_add_perm: device type is not exist\n"},
      {1, 22, false, "devctl_sm_xml_add_perm: usb device type is not exist\n"},
      {-1, 0, true, "devctl_sm_xml_remove_perm: device type is not exist\n"},
      {1, -2, true, "devctl_sm_xml_remove_perm: usb device type is not exist\n"},
  };
  for (const Case& c : cases) {
    devctl_sm_request req = sm_class(c.dev_class, c.usb_class, -1, 1);
    // A new capture for each case, started before the call, so that the message is compared alone.
    // Add and remove make the same checks, each under its own name.
    testsupport::Capture captured;
    EXPECT_EQ(c.remove ? devctl_sm_xml_remove_perm(&req, path) : devctl_sm_xml_add_perm(&req, path),
              -1);
    EXPECT_EQ(captured.take(), c.message);
  }
  // An add that got as far as the file would have created it, so its absence shows that the
  // indexes are checked first.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PolicySmTest, Remove) {
  const std::string dev2 = sm_device_node("2", "31", "171", "0");
  const std::string dev3 = sm_device_node("3", "31", "171", "0");
  const std::string printer = usb_node("usbprinter", "3", "1");
  put(policy(dev2 + port_node("5", "1") + dev3 + printer + class_node("usb", "1", "0")));
  // A plain "usb" node goes whatever its port.
  devctl_sm_request plain = sm_class(1, 0, 9, 0);
  // One call removes one node, the first match: the node of port 5 goes although the request says
  // 9, and the plain node at the end stays.
  EXPECT_EQ(devctl_sm_xml_remove_perm(&plain, path), 0);
  devctl_sm_request device3 = sm_device(3, 31, 171, 0);
  EXPECT_EQ(devctl_sm_xml_remove_perm(&device3, path), 0);
  // The perm is not compared on removal: the request says 0, the stored node 1, and the node still
  // goes.
  devctl_sm_request usb_printer = sm_class(1, 3, -1, 0);
  EXPECT_EQ(devctl_sm_xml_remove_perm(&usb_printer, path), 0);
  EXPECT_EQ(file(), policy(dev2 + class_node("usb", "1", "0")));
  ino_t before = inode(path);
  EXPECT_EQ(devctl_sm_xml_remove_perm(&device3, path), -1);
  EXPECT_EQ(devctl_sm_xml_remove_perm(&usb_printer, path), -1);
  EXPECT_EQ(inode(path), before);

  put(policy(""));
  EXPECT_EQ(devctl_sm_xml_remove_perm(&plain, path), -1);
  std::filesystem::remove(path);
  // Unlike an add, a remove on a missing file does not create one.
  EXPECT_EQ(devctl_sm_xml_remove_perm(&plain, path), -1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace devctl
