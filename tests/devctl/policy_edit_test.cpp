// Removing and updating nodes, clearing the policy and the wireless blacklist, on real files.
#include <gtest/gtest.h>

#include <filesystem>

#include "devctl/policy_file.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/sandbox.hpp"

namespace devctl {
namespace {

using namespace devctl::testing;

// Each test puts a policy document on disk with put(), runs edit calls on it, and compares the
// text from file(), so the order of nodes and the untouched neighbours are checked along with the
// edit. The inode tells whether the file was written: it stays the same when a call leaves the
// file alone and changes when the call rewrites it, even with equal content. Requests from
// class_request carry device class, USB class and permission; those from device_request name one
// device.
class PolicyEditTest : public PolicyFileTest {};

// kDisk and kStick share pid and vid, so only the serial tells them apart. kCdrom0 and kCdrom1
// differ in nothing but the permission.
const std::string kDisk = device_node("31", "171", "SN01", "Maker_Disk", "1", "1");
const std::string kStick = device_node("31", "171", "SN02", "Stick", "1", "0");
const std::string kCdrom0 = class_node("cdrom", "5", "0");
const std::string kCdrom1 = class_node("cdrom", "5", "1");
const std::string kPlainUsb = class_node("usb", "1", "1");
const std::string kHarddrive = usb_node("usbharddrive", "1", "0", "1");
const std::string kUsbPrinter = usb_node("usbprinter", "3", "0");
const std::string kWireless = "<wireless><blacklist><ssid>home</ssid></blacklist></wireless>";

TEST_F(PolicyEditTest, RemoveClassNodesOneAtATime) {
  put(policy(kCdrom0 + kDisk + kCdrom1));
  devctl_perm_request cdrom = class_request(5, 0, 0);
  // One call removes one node, the first match in document order. The second call, with the same
  // request for permission 0, takes the node with permission 1: the permission plays no part in
  // the match.
  EXPECT_EQ(devctl_xml_remove_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(kDisk + kCdrom1));
  EXPECT_EQ(devctl_xml_remove_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(kDisk));
  ino_t before = inode(path);
  EXPECT_EQ(devctl_xml_remove_perm(&cdrom, path), -1);
  EXPECT_EQ(inode(path), before);
}

TEST_F(PolicyEditTest, RemoveUsbNodesByTheirUsbClass) {
  put(policy(kHarddrive + kPlainUsb + kUsbPrinter));
  // No USB class: the plain "usb" node, not a USB class node before it.
  devctl_perm_request plain = class_request(1, 0, 0);
  EXPECT_EQ(devctl_xml_remove_perm(&plain, path), 0);
  EXPECT_EQ(file(), policy(kHarddrive + kUsbPrinter));
  devctl_perm_request printer = class_request(1, 3, 0);
  EXPECT_EQ(devctl_xml_remove_perm(&printer, path), 0);
  EXPECT_EQ(file(), policy(kHarddrive));
  // kHarddrive is still in the file and is of class usb too, but a request without a USB class
  // must not fall back to it.
  EXPECT_EQ(devctl_xml_remove_perm(&plain, path), -1);
  EXPECT_EQ(devctl_xml_remove_perm(&printer, path), -1);
  EXPECT_EQ(file(), policy(kHarddrive));
}

TEST_F(PolicyEditTest, RemoveDeviceByPidVidAndSerial) {
  // It has the pid and vid of the other two but no serial. If a missing serial counted as an empty
  // one, the request with "" below would remove it.
  const std::string short_node =
      "<devctl_node dev_class=\"special\"><dev_pid>31</dev_pid><dev_vid>171</dev_vid>"
      "</devctl_node>";
  put(policy(short_node + kDisk + kStick));
  // Serials match without regard to case, so "sn02" finds SN02. kDisk, with the same pid and vid,
  // stays.
  devctl_perm_request stick = device_request(31, 171, "sn02");
  EXPECT_EQ(devctl_xml_remove_perm(&stick, path), 0);
  EXPECT_EQ(file(), policy(short_node + kDisk));
  // A node of fewer than three children identifies no device.
  devctl_perm_request unknown = device_request(31, 171, "");
  EXPECT_EQ(devctl_xml_remove_perm(&unknown, path), -1);
  EXPECT_EQ(file(), policy(short_node + kDisk));
}

TEST_F(PolicyEditTest, RemoveOnAnEmptyRootOrMissingFileFails) {
  devctl_perm_request cdrom = class_request(5, 0, 0);
  EXPECT_EQ(devctl_xml_remove_perm(&cdrom, path), -1);
  EXPECT_FALSE(std::filesystem::exists(path)) << "remove created a policy file";
  put(policy(""));
  EXPECT_EQ(devctl_xml_remove_perm(&cdrom, path), -1);
  EXPECT_EQ(devctl_xml_remove_perm(nullptr, path), -1);
}

TEST_F(PolicyEditTest, RangeMessagesOfRemoveAndUpdate) {
  put(policy(kCdrom0));
  struct Case {
    int dev_class, usb_class;
    bool update;
    const char* message;
  };
  // Values on both sides of the range are refused before any node is touched. Remove has a message
  // of its own for a bad USB class, while update uses the same text for both.
  const Case cases[] = {
      {44, 0, false, "devctl_xml_remove_perm: device type is not exist\n"},
      {1, 22, false, "devctl_xml_remove_perm: usb device type is not exist\n"},
      {-3, 0, false, "devctl_xml_remove_perm: device type is not exist\n"},
      {44, 0, true, "devctl_xml_update_perm: device type is not exist\n"},
      {1, 22, true, "devctl_xml_update_perm: device type is not exist\n"},
      {1, -1, true, "devctl_xml_update_perm: device type is not exist\n"},
  };
  for (const Case& c : cases) {
    devctl_perm_request req = class_request(c.dev_class, c.usb_class, 1);
    testsupport::Capture captured;
    EXPECT_EQ(c.update ? devctl_xml_update_perm(&req, path) : devctl_xml_remove_perm(&req, path),
              -1);
    EXPECT_EQ(captured.take(), c.message);
  }
  EXPECT_EQ(file(), policy(kCdrom0));
}

TEST_F(PolicyEditTest, WrongRootIsReportedByEveryOperation) {
  put("<?xml version=\"1.0\"?>\n<other/>\n");
  devctl_perm_request req = class_request(5, 0, 0);
  testsupport::Capture captured;
  EXPECT_EQ(devctl_xml_remove_perm(&req, path), -1);
  EXPECT_EQ(devctl_xml_update_perm(&req, path), -1);
  EXPECT_EQ(devctl_xml_clear_sm(path), -1);
  EXPECT_EQ(devctl_xml_wireless_ctl_add("home", path), -1);
  EXPECT_EQ(devctl_xml_wireless_ctl_del("home", path), -1);
  // One capture spans all five calls, so the lines stand in call order, each naming the operation
  // that refused the document.
  EXPECT_EQ(captured.take(),
            "devctl_xml_remove_perm: document of wrong type,root node != devctl_root\n"
            "devctl_xml_update_perm: document of wrong type,root node != devctl_root\n"
            "devctl_xml_clear_sm: document of wrong type,root node != devctl_root\n"
            "devctl_xml_wireless_ctl_add: document of wrong type,root node != devctl_root\n"
            "devctl_xml_wireless_ctl_del: document of wrong type,root node != devctl_root\n");
  EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<other/>\n");
}

TEST_F(PolicyEditTest, UpdateUsbClassPermKeepsTheOldOneForDrives) {
  put(policy(kPlainUsb + kHarddrive + kUsbPrinter));
  devctl_perm_request harddrive = class_request(1, 1, 1);
  EXPECT_EQ(devctl_xml_update_perm(&harddrive, path), 0);
  devctl_perm_request printer = class_request(1, 3, 1);
  EXPECT_EQ(devctl_xml_update_perm(&printer, path), 0);
  // For the drive, the permission that was in force moves to oldperm: perm 0 and oldperm 1 become
  // perm 1 and oldperm 0. The printer node has no oldperm and gets none.
  EXPECT_EQ(file(), policy(kPlainUsb + usb_node("usbharddrive", "1", "1", "0") +
                           usb_node("usbprinter", "3", "1")));
  // A USB class without a node, and a USB class below another class.
  devctl_perm_request camera = class_request(1, 4, 1);
  EXPECT_EQ(devctl_xml_update_perm(&camera, path), -1);
  // USB class 3 is valid only under device class 1. The policy does hold a node of class 5, so the
  // failure comes from the combination and must not end in an update of the cdrom node.
  devctl_perm_request wrong = class_request(5, 3, 1);
  put(policy(kCdrom0));
  EXPECT_EQ(devctl_xml_update_perm(&wrong, path), -1);
  EXPECT_EQ(file(), policy(kCdrom0));
}

TEST_F(PolicyEditTest, UpdateUsbClassNamedAfterAnotherAttributeFails) {
  // The content equals kHarddrive, but id stands before usb_class. A node whose first attribute is
  // not usb_class is not taken for that USB class.
  const std::string odd =
      "<devctl_node dev_class=\"usb\"><usb_node id=\"1\" usb_class=\"usbharddrive\">"
      "<subtype>1</subtype><perm>0</perm><oldperm>1</oldperm></usb_node></devctl_node>";
  put(policy(odd));
  devctl_perm_request harddrive = class_request(1, 1, 1);
  EXPECT_EQ(devctl_xml_update_perm(&harddrive, path), -1);
  devctl_sm_request sm{.dev_class = 1,
                       .usb_class = 1,
                       .pid = 0,
                       .vid = 0,
                       .dev_special = 0,
                       .port_num = -1,
                       .perm = 1};
  // Adding fails on such a node as well, and appends no second node beside it.
  EXPECT_EQ(devctl_sm_xml_add_perm(&sm, path), -1);
  EXPECT_EQ(file(), policy(odd));
}

TEST_F(PolicyEditTest, UpdateClassPerm) {
  put(policy(kDisk + kCdrom0 + kPlainUsb));
  devctl_perm_request cdrom = class_request(5, 0, 1);
  EXPECT_EQ(devctl_xml_update_perm(&cdrom, path), 0);
  devctl_perm_request plain = class_request(1, 0, 0);
  EXPECT_EQ(devctl_xml_update_perm(&plain, path), 0);
  // Permissions change in place: every node keeps its position.
  EXPECT_EQ(file(), policy(kDisk + kCdrom1 + class_node("usb", "1", "0")));
  // There is no node of class 43. Update changes existing nodes but never adds one, and the file
  // is not rewritten.
  devctl_perm_request tape = class_request(43, 0, 1);
  ino_t before = inode(path);
  EXPECT_EQ(devctl_xml_update_perm(&tape, path), -1);
  EXPECT_EQ(inode(path), before);
}

TEST_F(PolicyEditTest, UpdateDeviceDisplayAndPerm) {
  put(policy(kStick + kDisk));
  ino_t before = inode(path);
  // 14 is the result for a device that already has the requested name and permission. The fifth
  // argument, 5 where the requests below pass 1, does not count as a difference.
  devctl_perm_request same = device_request(31, 171, "sn01", "Maker_Disk", 5, 1);
  EXPECT_EQ(devctl_xml_update_perm(&same, path), 14);
  EXPECT_EQ(inode(path), before) << "an unchanged device was written";

  // An empty display name means that the stored one stays; only the permission changes.
  devctl_perm_request perm_only = device_request(31, 171, "SN01", "", 1, 0);
  EXPECT_EQ(devctl_xml_update_perm(&perm_only, path), 0);
  EXPECT_EQ(file(), policy(kStick + device_node("31", "171", "SN01", "Maker_Disk", "1", "0")));

  devctl_perm_request both = device_request(31, 171, "SN01", "Disk & Co", 1, 1);
  EXPECT_EQ(devctl_xml_update_perm(&both, path), 0);
  // The request holds a plain "&"; it is escaped on writing.
  EXPECT_EQ(file(), policy(kStick + device_node("31", "171", "SN01", "Disk &amp; Co", "1", "1")));

  // Display names compare exactly.
  devctl_perm_request lower = device_request(31, 171, "SN01", "disk & co", 1, 1);
  EXPECT_EQ(devctl_xml_update_perm(&lower, path), 0);
  EXPECT_EQ(file(), policy(kStick + device_node("31", "171", "SN01", "disk &amp; co", "1", "1")));

  devctl_perm_request absent = device_request(31, 171, "SN03");
  EXPECT_EQ(devctl_xml_update_perm(&absent, path), -1);
}

TEST_F(PolicyEditTest, UpdateDeviceNeedsSixChildren) {
  // This node has five children. Its pid, vid and serial all match, yet update refuses it, whereas
  // removal asks for only three children.
  const std::string short_node =
      "<devctl_node dev_class=\"special\"><dev_pid>31</dev_pid><dev_vid>171</dev_vid>"
      "<dev_serial>SN01</dev_serial><dev_display>x</dev_display><perm>1</perm></devctl_node>";
  put(policy(short_node));
  devctl_perm_request req = device_request(31, 171, "SN01", "y", 1, 0);
  EXPECT_EQ(devctl_xml_update_perm(&req, path), -1);
  EXPECT_EQ(file(), policy(short_node));
}

TEST_F(PolicyEditTest, ClearRemovesEveryNodeButTheBlacklist) {
  const std::string foreign = "<note>keep</note>";
  put(policy(kDisk + kWireless + kCdrom0 + foreign + kHarddrive));
  EXPECT_EQ(devctl_xml_clear_sm(path), 0);
  // Clearing takes out device, class and USB nodes wherever they stand. Elements it does not know,
  // such as the note, are kept in their order like the blacklist.
  EXPECT_EQ(file(), policy(kWireless + foreign));
  ino_t before = inode(path);
  // With nothing left to remove the call still succeeds, unlike devctl_xml_remove_perm, which
  // fails when it finds no node.
  EXPECT_EQ(devctl_xml_clear_sm(path), 0);
  EXPECT_NE(inode(path), before) << "clearing an empty policy rewrites it";
  std::filesystem::remove(path);
  EXPECT_EQ(devctl_xml_clear_sm(path), -1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PolicyEditTest, WirelessAddBuildsTheList) {
  put(policy(kDisk));
  EXPECT_EQ(devctl_xml_wireless_ctl_add("home", path), 0);
  EXPECT_EQ(file(), policy(kDisk + kWireless));
  // Names are compared with case, so "Home" is a new entry and only the repeated "home" is
  // refused.
  EXPECT_EQ(devctl_xml_wireless_ctl_add("Home", path), 0);
  testsupport::Capture captured;
  EXPECT_EQ(devctl_xml_wireless_ctl_add("home", path), -1);
  EXPECT_EQ(captured.take(), "devctl_xml_wireless_ctl_add: this ssid has existed\n");
  EXPECT_EQ(file(),
            policy(kDisk + "<wireless><blacklist><ssid>home</ssid><ssid>Home</ssid></blacklist>"
                           "</wireless>"));
}

TEST_F(PolicyEditTest, WirelessNamesAreCutTo127Characters) {
  put(policy(""));
  std::string long_name(200, 'n');
  std::string stored(127, 'n');
  EXPECT_EQ(devctl_xml_wireless_ctl_add(long_name.c_str(), path), 0);
  EXPECT_EQ(file(),
            policy("<wireless><blacklist><ssid>" + stored + "</ssid></blacklist></wireless>"));
  // The long name was stored as its first 127 characters, so adding exactly those is a duplicate.
  // Deletion cuts its argument the same way, and so the 200-character name finds the entry.
  EXPECT_EQ(devctl_xml_wireless_ctl_add(stored.c_str(), path), -1);
  EXPECT_EQ(devctl_xml_wireless_ctl_del(long_name.c_str(), path), 0);
  // Removing the last name leaves the empty blacklist element in place.
  EXPECT_EQ(file(), policy("<wireless><blacklist/></wireless>"));
}

TEST_F(PolicyEditTest, WirelessAddWithoutBlacklistFirstAppendsOne) {
  // The existing wireless element is used although its first child is a note; the new list goes
  // behind that note.
  put(policy("<wireless><note/></wireless>"));
  EXPECT_EQ(devctl_xml_wireless_ctl_add("cafe", path), 0);
  EXPECT_EQ(file(), policy("<wireless><note/><blacklist><ssid>cafe</ssid></blacklist></wireless>"));
}

TEST_F(PolicyEditTest, WirelessAddOnAMissingFileCreatesIt) {
  // The first call only creates a file with an empty root and reports failure without storing the
  // name. The same call must be made again to add it.
  EXPECT_EQ(devctl_xml_wireless_ctl_add("home", path), -1);
  EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<devctl_root/>\n");
  EXPECT_EQ(devctl_xml_wireless_ctl_add("home", path), 0);
  EXPECT_EQ(file(), policy(kWireless));
  EXPECT_EQ(devctl_xml_wireless_ctl_add(nullptr, path), -1);
}

TEST_F(PolicyEditTest, WirelessDelete) {
  // The list is the blacklist of the first wireless element that begins with one.
  const std::string skipped = "<wireless><note/></wireless>";
  put(policy(skipped +
             "<wireless><blacklist><ssid>a</ssid><other>b</other><ssid>b</ssid></blacklist>"
             "</wireless>"));
  // Only ssid elements are entries: the other element with the same text "b" comes first and is
  // kept.
  EXPECT_EQ(devctl_xml_wireless_ctl_del("b", path), 0);
  EXPECT_EQ(file(), policy(skipped + "<wireless><blacklist><ssid>a</ssid><other>b</other>"
                                     "</blacklist></wireless>"));
  ino_t before = inode(path);
  // "A" differs from "a" by case, and "b" is gone by now. A name that is not in an existing list
  // gives -1 and leaves the file unwritten.
  EXPECT_EQ(devctl_xml_wireless_ctl_del("A", path), -1);
  EXPECT_EQ(devctl_xml_wireless_ctl_del("b", path), -1);
  EXPECT_EQ(inode(path), before);
}

TEST_F(PolicyEditTest, WirelessDeleteWithoutListRewritesTheFile) {
  put(policy(kDisk));
  ino_t before = inode(path);
  // Without any list the result is 0 and the file is rewritten with the same content, in contrast
  // to a list that lacks the name. A missing file is a failure, and deletion does not create one.
  EXPECT_EQ(devctl_xml_wireless_ctl_del("home", path), 0);
  EXPECT_NE(inode(path), before);
  EXPECT_EQ(file(), policy(kDisk));
  std::filesystem::remove(path);
  EXPECT_EQ(devctl_xml_wireless_ctl_del("home", path), -1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace devctl
