// Scanning the kernel's device list into records, and the bounded field scanner beneath it.
#include "devctl/device_info.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "devctl/bounded_string.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/sandbox.hpp"

namespace devctl {
namespace {

// Each case lists the line, the number of fields stored and what all three buffers hold
// afterwards. Fields before the stopping point keep their text; the failing field and those after
// it must read as empty strings.
TEST(ScanFields, StopsAtTheFirstEmptyOrTooLongField) {
  struct Case {
    const char* line;
    size_t stored;
    std::array<const char*, 3> fields;
  };
  // Buffers of 2, 4 and 4 bytes: room for 1, 3 and 3 characters.
  const Case cases[] = {
      {"1#abc#xyz#", 3, {"1", "abc", "xyz"}},
      {"1#abc#xyz", 3, {"1", "abc", "xyz"}},  // the last field needs no delimiter
      {"1#abcd#xyz#", 1, {"1", "", ""}},      // too long: empty, and the scan ends
      {"12#abc#xyz#", 0, {"", "", ""}},
      {"1##xyz#", 1, {"1", "", ""}},  // empty field ends the scan
      {"#abc#xyz#", 0, {"", "", ""}},
      {"1#abc", 2, {"1", "abc", ""}},
      {"", 0, {"", "", ""}},
      {"1#a c#\n", 3, {"1", "a c", "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The buffers start full of 'x' with no terminator, so one the scan never reached compares
    // equal to "" only if scan_fields cleared it.
    char a[2] = {'x', 'x'}, b[4] = {'x', 'x', 'x', 'x'}, d[4] = {'x', 'x', 'x', 'x'};
    const std::array<FieldBuffer, 3> fields = {{{a, sizeof a}, {b, sizeof b}, {d, sizeof d}}};
    EXPECT_EQ(scan_fields(c.line, '#', fields), c.stored);
    EXPECT_STREQ(a, c.fields[0]);
    EXPECT_STREQ(b, c.fields[1]);
    EXPECT_STREQ(d, c.fields[2]);
  }
}

TEST(CopyBounded, CutsAndZeroFills) {
  char buf[6];
  std::memset(buf, 'x', sizeof buf);
  copy_bounded(buf, sizeof buf, "abcdefgh");
  // Comparing with an explicit length of 6 includes the zero bytes, which a C string comparison
  // would ignore.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("abcde\0", 6));
  // Copying a shorter text over "abcde" would leave c, d and e behind if the tail were not zeroed.
  copy_bounded(buf, sizeof buf, "ab");
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab\0\0\0\0", 6));
  EXPECT_EQ(field_text(buf, sizeof buf), "ab");
  // With no zero byte in the buffer, field_text has to stop at the given size and return all six
  // characters.
  std::memset(buf, 'y', sizeof buf);
  EXPECT_EQ(field_text(buf, sizeof buf), "yyyyyy");
}

class DeviceInfoTest : public ::testing::Test {
 protected:
  std::vector<devinfo_record> read(std::string_view content) {
    testsupport::write_file(path, content);
    return devctl_xml_read_sys_devinfo(path);
  }

  testsupport::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path = dir / "device_info";
};

// The ids are hexadecimal: 1f is 1*16+15 = 31 and ab is 10*16+11 = 171. The display name puts the
// qualifier before the name, the reverse of their order in the line.
TEST_F(DeviceInfoTest, ReadsEveryFieldOfADeviceLine) {
  auto recs = read("1#1f#ab#Disk#Maker#SN01#1-1#0#\n");
  ASSERT_EQ(recs.size(), 1u);
  const devinfo_record& r = recs[0];
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.pid, 31u);
  EXPECT_EQ(r.vid, 171u);
  EXPECT_EQ(r.aux, 0);
  EXPECT_STREQ(r.name, "Disk");
  EXPECT_STREQ(r.qualifier, "Maker");
  EXPECT_STREQ(r.serial, "SN01");
  EXPECT_STREQ(r.dev_num, "1-1");
  EXPECT_STREQ(r.display, "Maker_Disk");
}

TEST_F(DeviceInfoTest, DisplayNames) {
  struct Case {
    const char* line;
    const char* display;
    const char* serial;
  };
  // A null name, in either letter case, gives "unknown" whatever the qualifier; a null qualifier
  // leaves the name alone. Blanks before the qualifier are dropped. A serial of "(null)" is kept
  // as plain text. In the last row the empty pid stops the scan, so two empty strings are joined
  // into "_".
  const Case cases[] = {
      {"1#1#2#(null)#Maker#S#1-1#0#\n", "unknown", "S"},
      {"1#1#2#(NULL)#(null)#S#1-1#0#\n", "unknown", "S"},
      {"1#1#2#Disk#(NULL)#S#1-1#0#\n", "Disk", "S"},
      {"1#1#2#Disk#  Maker#S#1-1#0#\n", "Maker_Disk", "S"},
      {"1#1#2#Disk \t#(null)#S#1-1#0#\n", "Disk \t", "S"},  // trailing blanks stay
      {"1#1#2#Disk#Maker#(null)#1-1#0#\n", "Maker_Disk", "(null)"},
      {"1##2#Disk#Maker#S#1-1#0#\n", "_", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto recs = read(c.line);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].display, c.display);
    EXPECT_STREQ(recs[0].serial, c.serial);
  }
}

// The record is still returned with the type read before the stop, but ab is never reached, so vid
// stays 0.
TEST_F(DeviceInfoTest, EmptyPidEndsTheScan) {
  auto recs = read("3##ab#Disk#Maker#SN01#1-1#0#\n");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, 3);
  EXPECT_EQ(recs[0].pid, 0u);
  EXPECT_EQ(recs[0].vid, 0u);
  EXPECT_STREQ(recs[0].name, "");
  EXPECT_STREQ(recs[0].serial, "");
  EXPECT_STREQ(recs[0].dev_num, "");
}

TEST_F(DeviceInfoTest, OverlongFieldsAreLeftEmpty) {
  // A serial of 128 characters does not fit its 128-byte buffer; a 20-character device number
  // does not fit its 20 bytes; five hex digits do not fit the pid field.
  std::string line = "2#1f#ab#Disk#Maker#" + std::string(128, 's') + "#1-1#0#\n" +
                     "2#1f#ab#Disk#Maker#" + std::string(127, 's') + "#" + std::string(20, '1') +
                     "#0#\n" + "2#1ffff#ab#Disk#Maker#S#1-1#0#\n";
  // In the first record the name and qualifier precede the overlong serial, so the display
  // survives while 1-1 is lost. In the third the scan stops at the pid, before both, which leaves
  // "_".
  auto recs = read(line);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_STREQ(recs[0].serial, "");
  EXPECT_STREQ(recs[0].dev_num, "");
  EXPECT_STREQ(recs[0].display, "Maker_Disk");
  EXPECT_EQ(recs[1].serial, std::string(127, 's'));
  EXPECT_STREQ(recs[1].dev_num, "");
  EXPECT_EQ(recs[2].pid, 0u);
  EXPECT_STREQ(recs[2].display, "_");
}

TEST_F(DeviceInfoTest, LinesWithoutATypeOfOneOrMoreAreSkipped) {
  auto recs = read(
      "0#1#2#A#B#S0#1-1#0#\n"
      "#1#2#A#B#S1#1-2#0#\n"
      "x#1#2#A#B#S2#1-3#0#\n"
      "-1#1#2#A#B#S3#1-4#0#\n"
      "10#1#2#A#B#S4#1-5#0#\n"
      "\n"
      "9#1#2#A#B#S5#1-6#1#\n"
      "4#ffff#FFFF#A#B#S6#2-1.4#7#\n");
  // A type of 10 is skipped as well, although it is above one. Skipped lines leave no gap, so S5
  // is the first record.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_STREQ(recs[0].serial, "S5");
  EXPECT_EQ(recs[0].type, 9);
  EXPECT_EQ(recs[0].aux, 1);
  EXPECT_STREQ(recs[1].dev_num, "2-1.4");
  EXPECT_EQ(recs[1].pid, 0xffffu);
  EXPECT_EQ(recs[1].vid, 0xffffu);
  EXPECT_EQ(recs[1].aux, 7);
}

TEST_F(DeviceInfoTest, LongLinesAreReadOnAsLinesOfTheirOwn) {
  // 2047 characters fill one read; the rest of the line is scanned as the next line.
  std::string head = "1#1#2#A#B#S#1-1#0#";
  // The head ends with the delimiter after its last field, so the z padding falls into no field.
  // The 5 is character 2048, the first of the second read.
  std::string line = head + std::string(2047 - head.size(), 'z') + "5#3#4#C#D#T#2-2#0#\n";
  auto recs = read(line);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_STREQ(recs[0].serial, "S");
  EXPECT_STREQ(recs[1].serial, "T");
  EXPECT_EQ(recs[1].type, 5);
}

TEST_F(DeviceInfoTest, EmptyOrMissingFile) {
  EXPECT_TRUE(read("").empty());
  // Created before the call so that it collects the message. The empty file yields no records
  // either, but its output is not checked.
  testsupport::Capture captured;
  EXPECT_TRUE(devctl_xml_read_sys_devinfo(dir / "absent").empty());
  EXPECT_EQ(captured.take(), "devctl_xml_read_sys_devinfo: open device sysfile failed\n");
}

}  // namespace
}  // namespace devctl
