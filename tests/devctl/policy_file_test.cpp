// Adding nodes to the policy file, the reading rules every operation shares, the default file
// and the atomic save, on real files through libxml2.
#include "devctl/policy_file.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/support/capture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/policy_test_util.hpp"
#include "tests/support/sandbox.hpp"

namespace devctl {
namespace {

using namespace devctl::testing;

class PolicyAddTest : public PolicyFileTest {};

const std::string kDisk = device_node("31", "171", "SN01", "Maker_Disk", "1", "1");

TEST_F(PolicyAddTest, MissingOrEmptyFileIsCreatedAndTheNextAddWrites) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty file" : "missing file");
    std::filesystem::remove(path);
    if (empty) put("");
    devctl_perm_request req = device_request(31, 171, "SN01");
    EXPECT_EQ(devctl_xml_add_perm(&req, path), -1);
    EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<devctl_root/>\n");
    EXPECT_EQ(devctl_xml_add_perm(&req, path), 0);
    EXPECT_EQ(file(), policy(kDisk));
  }
}

TEST_F(PolicyAddTest, MalformedFileIsNeitherReplacedNorChanged) {
  for (std::string_view content : {"garbage", "<", "</devctl_root>"}) {
    SCOPED_TRACE(content);
    put(content);
    devctl_perm_request req = device_request(31, 171, "SN01");
    EXPECT_EQ(devctl_xml_add_perm(&req, path), -1);
    EXPECT_EQ(file(), content);
  }
}

TEST_F(PolicyAddTest, EnsureCreatesOnlyAMissingFile) {
  devctl_xml_ensure_policy_file(path);
  EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<devctl_root/>\n");
  put(policy(kDisk));
  devctl_xml_ensure_policy_file(path);
  EXPECT_EQ(file(), policy(kDisk));
}

TEST_F(PolicyAddTest, DeviceNodeLayoutAndIdentity) {
  put(policy(""));
  devctl_perm_request req = device_request(31, 171, "SN01");
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  ASSERT_EQ(file(), policy(kDisk));
  ino_t before = inode(path);

  // Only pid, vid and serial identify a device; the serial ignoring case.
  devctl_perm_request same[] = {
      device_request(31, 171, "SN01"),
      device_request(31, 171, "sn01"),
      device_request(31, 171, "SN01", "Other", 1, 1),
      device_request(31, 171, "SN01", "Maker_Disk", 3, 0),
  };
  for (const devctl_perm_request& r : same) EXPECT_EQ(devctl_xml_add_perm(&r, path), 15);
  EXPECT_EQ(inode(path), before) << "an add that found the device wrote the file";

  devctl_perm_request other = device_request(31, 172, "SN01", "Second", 2, 0);
  EXPECT_EQ(devctl_xml_add_perm(&other, path), 0);
  EXPECT_EQ(file(), policy(kDisk + device_node("31", "172", "SN01", "Second", "2", "0")));
}

TEST_F(PolicyAddTest, LongValuesAreCutToTheirFieldWidths) {
  put(policy(""));
  devctl_perm_request req =
      device_request(4294967295u, 0, std::string(127, 's'), std::string(255, 'd'), 123, 42);
  // The fixed fields may be full without a terminating NUL.
  std::memset(req.serial, 'S', sizeof req.serial);
  std::memset(req.display, 'D', sizeof req.display);
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(), policy(device_node("429496729", "0", std::string(127, 'S'),
                                       std::string(255, 'D'), "12", "4")));
  // The stored, cut texts still identify the device.
  EXPECT_EQ(devctl_xml_add_perm(&req, path), 15);
}

TEST_F(PolicyAddTest, MarkupInDeviceTextsStaysText) {
  put(policy(""));
  devctl_perm_request req = device_request(1, 2, "a&b<c>\"", "<x/>&amp;");
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(),
            policy(device_node("1", "2", "a&amp;b&lt;c&gt;\"", "&lt;x/&gt;&amp;amp;", "1", "1")));
  EXPECT_EQ(devctl_xml_add_perm(&req, path), 15);
}

// Serials and names come from the devices: in names and network names bytes that are no XML
// text are stored as '?', in serials escaped, so that the file stays well-formed and the device
// still finds its node; UTF-8 text is kept.
TEST_F(PolicyAddTest, DeviceTextsThatAreNoXmlTextAreReplaced) {
  put(policy(""));
  devctl_perm_request bad = device_request(1, 2, "a\xff\x01z\xc3", "N\xe2\x82");
  devctl_perm_request utf8 =
      device_request(1, 3, "S\xc3\xbc\xc3\x9f\xe2\x82\xac", "\xf0\x9f\x92\xbe");
  ASSERT_EQ(devctl_xml_add_perm(&bad, path), 0);
  ASSERT_EQ(devctl_xml_add_perm(&utf8, path), 0);
  EXPECT_EQ(devctl_xml_add_perm(&bad, path), 15);
  EXPECT_EQ(devctl_xml_add_perm(&utf8, path), 15);
  EXPECT_EQ(devctl_xml_wireless_ctl_add("caf\xc3", path), 0);
  EXPECT_EQ(devctl_xml_wireless_ctl_add("caf\xc3", path), -1);
  const std::string expected =
      policy(escaped_device_node("1", "2", "a\\xff\\x01z\\xc3", "N??") +
             device_node("1", "3", "S\xc3\xbc\xc3\x9f\xe2\x82\xac", "\xf0\x9f\x92\xbe", "1", "1") +
             "<wireless><blacklist><ssid>caf?</ssid></blacklist></wireless>");
  EXPECT_EQ(file(), expected);
  xmlResetLastError();
  xmlDoc* strict = xmlReadMemory(expected.data(), static_cast<int>(expected.size()), nullptr,
                                 nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(strict, nullptr);
  EXPECT_EQ(xmlGetLastError(), nullptr) << "the policy file is not well-formed";
  xmlFreeDoc(strict);
}

// Serials that differ only in bytes that are no XML text stay distinct devices: each is added,
// found, updated and removed by its own node, and none is taken for a serial that is text.
TEST_F(PolicyAddTest, SerialsThatAreNoXmlTextStayDistinct) {
  put(policy(""));
  const std::string serials[] = {
      "\xff"
      "01",
      "\xfe"
      "01",
      "\\xff01",
      "\\\xff"
      "01",
      "?01"};
  for (const std::string& serial : serials) {
    devctl_perm_request req = device_request(5, 6, serial);
    EXPECT_EQ(devctl_xml_add_perm(&req, path), 0) << serial;
  }
  const std::string nodes[] = {
      escaped_device_node("5", "6", "\\xff01", "Maker_Disk"),
      escaped_device_node("5", "6", "\\xfe01", "Maker_Disk"),
      device_node("5", "6", "\\xff01", "Maker_Disk", "1", "1"),
      escaped_device_node("5", "6", "\\\\\\xff01", "Maker_Disk"),
      device_node("5", "6", "?01", "Maker_Disk", "1", "1"),
  };
  EXPECT_EQ(file(), policy(nodes[0] + nodes[1] + nodes[2] + nodes[3] + nodes[4]));
  for (const std::string& serial : serials) {
    devctl_perm_request req = device_request(5, 6, serial);
    EXPECT_EQ(devctl_xml_add_perm(&req, path), 15) << serial;
  }

  devctl_perm_request second = device_request(5, 6,
                                              "\xfe"
                                              "01",
                                              "Renamed", 1, 0);
  ASSERT_EQ(devctl_xml_update_perm(&second, path), 0);
  const std::string renamed = escaped_device_node("5", "6", "\\xfe01", "Renamed", "1", "0");
  EXPECT_EQ(file(), policy(nodes[0] + renamed + nodes[2] + nodes[3] + nodes[4]));
  devctl_perm_request first = device_request(5, 6,
                                             "\xff"
                                             "01");
  ASSERT_EQ(devctl_xml_remove_perm(&first, path), 0);
  EXPECT_EQ(file(), policy(renamed + nodes[2] + nodes[3] + nodes[4]));
  EXPECT_EQ(devctl_xml_remove_perm(&first, path), -1);
}

// A hand-edited or damaged escaped serial: an escape that is not a backslash and two hex digits
// stays the text it is; nothing is thrown.
TEST_F(PolicyAddTest, DamagedEscapesInASerialAreKeptAsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\xZZ", "\\xZZ"}, {"\\x1Z", "\\x1Z"}, {"\\x-1", "\\x-1"},         {"\\x 1", "\\x 1"},
      {"\\x+1", "\\x+1"}, {"a\\x4", "a\\x4"}, {"\\x41\\\\\\x", "A\\\\x"}, {"\\x4a", "J"},
  };
  std::string nodes;
  for (const auto& c : cases) nodes += escaped_device_node("5", "6", c.first, "D");
  put(policy(nodes));
  std::optional<std::vector<DeviceNode>> found = devctl_xml_device_nodes(path);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*found)[i].serial, cases[i].second) << cases[i].first;
  }
}

TEST_F(PolicyAddTest, UsbClassNodes) {
  put(policy(""));
  devctl_perm_request harddrive = class_request(1, 1, 0);
  ASSERT_EQ(devctl_xml_add_perm(&harddrive, path), 0);
  EXPECT_EQ(file(), policy(usb_node("usbharddrive", "1", "0", "1")));
  EXPECT_EQ(devctl_xml_add_perm(&harddrive, path), 15);

  devctl_perm_request printer = class_request(1, 3, 1);
  ASSERT_EQ(devctl_xml_add_perm(&printer, path), 0);
  devctl_perm_request plain_usb = class_request(1, 0, 1);
  ASSERT_EQ(devctl_xml_add_perm(&plain_usb, path), 0);
  std::string expected = usb_node("usbharddrive", "1", "0", "1") +
                         usb_node("usbprinter", "3", "1") + class_node("usb", "1", "1");
  EXPECT_EQ(file(), policy(expected));
  // One plain "usb" node only; USB classes may still be added beside it.
  EXPECT_EQ(devctl_xml_add_perm(&plain_usb, path), -1);
  devctl_perm_request cdrom = class_request(1, 2, 1);
  EXPECT_EQ(devctl_xml_add_perm(&cdrom, path), 0);
  EXPECT_EQ(file(), policy(expected + usb_node("usbcdrom", "2", "1", "1")));
}

TEST_F(PolicyAddTest, ClassNodesAndRefusedRequests) {
  put(policy(""));
  devctl_perm_request cdrom = class_request(5, 0, 0);
  ASSERT_EQ(devctl_xml_add_perm(&cdrom, path), 0);
  devctl_perm_request tape = class_request(43, 0, 1);
  ASSERT_EQ(devctl_xml_add_perm(&tape, path), 0);
  const std::string written = policy(class_node("cdrom", "5", "0") + class_node("tape", "43", "1"));
  ASSERT_EQ(file(), written);
  ino_t before = inode(path);

  devctl_perm_request refused[] = {
      class_request(5, 0, 1),  // the class has a node already
      class_request(2, 4, 1),  // a USB class below a class other than "usb"
  };
  for (const devctl_perm_request& r : refused) EXPECT_EQ(devctl_xml_add_perm(&r, path), -1);
  EXPECT_EQ(devctl_xml_add_perm(nullptr, path), -1);
  EXPECT_EQ(inode(path), before);
  EXPECT_EQ(file(), written);
}

TEST_F(PolicyAddTest, IndexesOutOfRangeAreRefusedBeforeReading) {
  struct Case {
    int dev_class, usb_class;
    const char* message;
  };
  const Case cases[] = {
      {44, 0, "devctl_xml_add_perm: device type is not exist\n"},
      {-1, 0, "devctl_xml_add_perm: device type is not exist\n"},
      {1, 22, "devctl_xml_add_perm: usb device type is not exist\n"},
      {1, -1, "devctl_xml_add_perm: usb device type is not exist\n"},
  };
  // No file at all: a request that reached the reading would create one.
  for (const Case& c : cases) {
    devctl_perm_request req = class_request(c.dev_class, c.usb_class, 1);
    testsupport::Capture captured;
    EXPECT_EQ(devctl_xml_add_perm(&req, path), -1);
    EXPECT_EQ(captured.take(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PolicyAddTest, RootMustBeDevctlRoot) {
  put("<?xml version=\"1.0\"?>\n<policy/>\n");
  devctl_perm_request req = device_request(31, 171, "SN01");
  testsupport::Capture captured;
  EXPECT_EQ(devctl_xml_add_perm(&req, path), -1);
  EXPECT_EQ(captured.take(),
            "devctl_xml_add_perm: document of wrong type,root node != devctl_root\n");
  EXPECT_EQ(file(), "<?xml version=\"1.0\"?>\n<policy/>\n");
}

TEST_F(PolicyAddTest, OnlyNodesWithDevClassFirstTakePart) {
  // The first node names another attribute first, the second is not a devctl_node, the third
  // lies below another element: none of them holds the device as far as the policy goes.
  const std::string hidden =
      "<devctl_node id=\"1\" dev_class=\"special\"><dev_pid>31</dev_pid><dev_vid>171</dev_vid>"
      "<dev_serial>SN01</dev_serial></devctl_node>"
      "<other_node dev_class=\"special\"><dev_pid>31</dev_pid><dev_vid>171</dev_vid>"
      "<dev_serial>SN01</dev_serial></other_node>"
      "<group>" +
      kDisk + "</group>";
  put(policy(hidden));
  devctl_perm_request req = device_request(31, 171, "SN01");
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(), policy(hidden + kDisk));
}

TEST_F(PolicyAddTest, WhiteSpaceShiftsPositionalChildren) {
  const std::string indented =
      "<?xml version=\"1.0\"?>\n<devctl_root>\n  <devctl_node dev_class=\"special\">\n"
      "    <dev_pid>31</dev_pid>\n    <dev_vid>171</dev_vid>\n    <dev_serial>SN01</dev_serial>\n"
      "  </devctl_node>\n</devctl_root>\n";
  put(indented);
  devctl_perm_request req = device_request(31, 171, "SN01");
  EXPECT_EQ(devctl_xml_add_perm(&req, path), 0);
  EXPECT_EQ(devctl_xml_add_perm(&req, path), 15);
}

TEST_F(PolicyAddTest, SaveKeepsTheFileMode) {
  put(policy(""));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  devctl_perm_request req = device_request(31, 171, "SN01");
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(file(), policy(kDisk));
}

// A full file system: the save fails, the old policy file stays whole, and nothing reports a
// change that was not written.
TEST(PolicySave, FailedSaveKeepsTheOldFile) {
  testsupport::TempDir dir;
  testsupport::SmallTmpfs fs(dir.path(), "16k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  const std::string path = dir / "devctl.xml";
  const std::string old = policy(kDisk);
  testsupport::write_file(path, old);
  testsupport::fill_file_system(dir.path());

  devctl_perm_request req = device_request(1, 2, std::string(127, 'a'), std::string(255, 'b'));
  devctl_perm_request cls = class_request(5, 0, 1);
  testsupport::Capture captured;
  EXPECT_EQ(devctl_xml_add_perm(&req, path), -1);
  EXPECT_EQ(devctl_xml_add_perm(&cls, path), -1);
  EXPECT_EQ(devctl_xml_wireless_ctl_add(std::string(127, 'w').c_str(), path), -1);
  EXPECT_EQ(devctl_xml_clear_sm(path), -1);
  std::string err = captured.take();
  EXPECT_NE(err.find("devctl_xml_add_perm: save " + path + " failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("devctl_xml_clear_sm: save"), std::string::npos) << err;
  EXPECT_EQ(testsupport::read_file(path), old);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "devctl.xml" || name == "filler") << "left behind: " << name;
  }
}

// A save over the policy file gives the new one what the old one was: owner, group, mode,
// label, ACL and user attributes.
TEST_F(PolicyAddTest, SaveKeepsOwnerModeLabelAclAndAttributes) {
  put(policy(""));
  std::string why = testsupport::dress_file(path, 0640, "none:readonly:unknown");
  if (!why.empty()) GTEST_SKIP() << why;
  std::optional<testsupport::FileMeta> before = testsupport::file_meta(path);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->xattrs.count("system.posix_acl_access"), 1u);
  ino_t old_inode = inode(path);
  devctl_perm_request req = device_request(31, 171, "SN01");
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  EXPECT_EQ(file(), policy(kDisk));
  EXPECT_NE(inode(path), old_inode);
  EXPECT_EQ(testsupport::file_meta(path), before);
}

// A policy file that is a link root made in a directory only root writes is written through.
TEST_F(PolicyAddTest, LinkOfRootsIsWrittenThrough) {
  std::string real = dir / "real.xml";
  testsupport::write_file(real, policy(""));
  ASSERT_EQ(::symlink("real.xml", path.c_str()), 0);
  devctl_perm_request req = device_request(31, 171, "SN01");
  ASSERT_EQ(devctl_xml_add_perm(&req, path), 0);
  EXPECT_EQ(testsupport::read_file(real), policy(kDisk));
  EXPECT_EQ(std::filesystem::read_symlink(path), "real.xml");
}

const std::string kSecond = device_node("32", "172", "SN02", "Second", "1", "1");
const std::string kThird = device_node("33", "173", "SN03", "Third", "1", "1");
const std::string kAdded = device_node("39", "179", "SN09", "Maker_Disk", "1", "1");
const std::string kAddedLater = device_node("40", "180", "SN10", "Maker_Disk", "1", "1");

// The kept originals beside the policy file, oldest first.
std::vector<std::string> kept_originals(const testsupport::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    if (name.starts_with("devctl.xml.damaged-")) names.push_back(dir / name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Recovery reads a damaged file only up to the damage: the first save keeps the original beside
// it and says where; the repaired file holds what was read and the change.
TEST_F(PolicyAddTest, DamagedFileIsKeptBeforeTheFirstSave) {
  const std::string whole = policy(kDisk + kSecond + kThird);
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    const char* what;
    std::string content;
    std::string read;  // what recovery reads, up to the root's end tag
  };
  const Case cases[] = {
      {"cut in the middle of a node", whole.substr(0, whole.find("<dev_serial>SN02") + 14),
       declaration + "<devctl_root>" + kDisk +
           "<devctl_node dev_class=\"special\"><dev_pid>32</dev_pid><dev_vid>172</dev_vid>"
           "<dev_serial>SN</dev_serial></devctl_node>"},
      {"entity loop",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE devctl_root [<!ENTITY a \"&b;\"><!ENTITY b "
       "\"&a;\">]>\n<devctl_root>" +
           kDisk + "&a;" + kSecond + "</devctl_root>\n",
       declaration +
           "<!DOCTYPE devctl_root [\n<!ENTITY a \"&b;\">\n<!ENTITY b \"&a;\">\n]>\n"
           "<devctl_root>" +
           kDisk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& kept : kept_originals(dir)) ::unlink(kept.c_str());
    put(c.content);
    ASSERT_EQ(::chown(path.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    devctl_perm_request req = device_request(39, 179, "SN09");
    testsupport::Capture captured;
    EXPECT_EQ(devctl_xml_add_perm(&req, path), 0);
    std::string err = captured.take();
    std::vector<std::string> kept = kept_originals(dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testsupport::read_file(kept[0]), c.content);
    EXPECT_EQ(testsupport::file_meta(kept[0])->uid, testsupport::kNobody);
    EXPECT_EQ(testsupport::file_meta(kept[0])->gid, testsupport::kNobody);
    EXPECT_EQ(testsupport::file_meta(kept[0])->mode, S_IFREG | 0640u);
    EXPECT_NE(err.find("devctl_xml_add_perm: " + path +
                       " was damaged; what could be read is "
                       "saved, the original is kept as " +
                       kept[0] + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(file(), c.read + kAdded + "</devctl_root>\n");

    devctl_perm_request later = device_request(40, 180, "SN10");
    testsupport::Capture captured_later;
    EXPECT_EQ(devctl_xml_add_perm(&later, path), 0);
    err = captured_later.take();
    EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(kept_originals(dir), kept);
    EXPECT_EQ(file(), c.read + kAdded + kAddedLater + "</devctl_root>\n");
  }
}

// Damaged again and again: the newest three originals stay, each as it was.
TEST_F(PolicyAddTest, AtMostThreeDamagedOriginalsAreKept) {
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    contents.push_back(
        policy(kDisk + device_node(std::to_string(i), "1", "S", "D", "1", "1")).substr(0, 120 + i));
    put(contents.back());
    devctl_perm_request req = device_request(39, 179, "SN09");
    testsupport::Capture captured;
    EXPECT_EQ(devctl_xml_add_perm(&req, path), 0);
    captured.take();
  }
  std::vector<std::string> kept = kept_originals(dir);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(testsupport::read_file(kept[i]), contents[i + 2]);
}

// A save that fails after the original was kept leaves the damaged file; the next run saves
// without keeping the same bytes twice.
TEST(PolicySave, FailedSaveOverADamagedFileKeepsItOnce) {
  testsupport::TempDir dir;
  testsupport::SmallTmpfs fs(dir.path(), "64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  const std::string path = dir / "devctl.xml";
  // One page of tmpfs for the damaged file and for its kept original, two for the new file.
  std::string nodes;
  while (policy(nodes).size() < 3800) {
    nodes += device_node(std::to_string(nodes.size()), "1", "S", "D", "1", "1");
  }
  std::string damaged = policy(nodes);
  damaged.resize(damaged.size() - 8);  // cut in the closing tag
  ASSERT_LT(damaged.size(), 4096u);
  testsupport::write_file(path, damaged);
  testsupport::write_file(dir / "filler", std::string(13 * 4096, 'x'));
  devctl_perm_request req = device_request(1, 2, std::string(127, 'a'), std::string(255, 'b'));
  testsupport::Capture captured;
  EXPECT_EQ(devctl_xml_add_perm(&req, path), -1);
  std::string err = captured.take();
  EXPECT_NE(err.find("devctl_xml_add_perm: save " + path + " failed: "), std::string::npos) << err;
  std::vector<std::string> kept = kept_originals(dir);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testsupport::read_file(path), damaged);

  ::unlink((dir / "filler").c_str());
  testsupport::Capture captured_again;
  EXPECT_EQ(devctl_xml_add_perm(&req, path), 0);
  err = captured_again.take();
  EXPECT_EQ(kept_originals(dir), kept);
  EXPECT_EQ(testsupport::read_file(kept[0]), damaged);
  EXPECT_EQ(testsupport::read_file(path),
            policy(nodes +
                   device_node("1", "2", std::string(127, 'a'), std::string(255, 'b'), "1", "1")));
  EXPECT_NE(err.find("the original is kept as " + kept[0]), std::string::npos) << err;
}

// An original is kept again unless it is byte for byte the newest kept one: a file damaged
// as an older kept original was is a damage of its own, kept beside the others.
TEST_F(PolicyAddTest, ADamagedFileIsKeptUnlessTheNewestKeptOriginalHoldsIt) {
  const std::string first = policy(kDisk + kSecond).substr(0, 150);
  const std::string second = policy(kDisk + kThird).substr(0, 160);
  auto damage_and_add = [&](const std::string& content) {
    put(content);
    devctl_perm_request req = device_request(39, 179, "SN09");
    testsupport::Capture captured;
    EXPECT_EQ(devctl_xml_add_perm(&req, path), 0);
    captured.take();
    std::vector<std::string> kept;
    for (const std::string& name : kept_originals(dir)) {
      kept.push_back(testsupport::read_file(name).value_or("<unreadable>"));
    }
    return kept;
  };
  using Kept = std::vector<std::string>;
  EXPECT_EQ(damage_and_add(first), (Kept{first}));
  EXPECT_EQ(damage_and_add(second), (Kept{first, second}));
  EXPECT_EQ(damage_and_add(first), (Kept{first, second, first}));
  EXPECT_EQ(damage_and_add(first), (Kept{first, second, first}));
}

}  // namespace
}  // namespace devctl
