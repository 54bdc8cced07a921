// PCI removal against a fixture /sys/devices tree, with the root disk guard reading a stand-in
// lsblk and searching the tree with the real find.
#include "devctl/pci.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/devctl/lsblk_standin.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using testsupport::Sandbox;
using testsupport::TempDir;

// The class lookup and the line reader are called directly, while removal and rescan run in a
// Sandbox whose /sys holds ordinary files, so that a write to a remove file stays readable.
// PciRemove builds that tree; a test of the guard then writes the lsblk output, calls remove(24)
// and looks at removals(). The guard reads that output during the call, so it must be written
// first. PciGuardLocale runs the same tree through several locales.
TEST(PciClassOf, MapsTheFiveClassesWithAPciCode) {
  const std::vector<std::pair<unsigned, int>> codes = {
      {13, 0x0c00}, {14, 0x0605}, {24, 0x0100}, {25, 0x0102}, {28, 0x0702}};
  for (unsigned dev_class = 0; dev_class < 44; ++dev_class) {
    int expected = 0;
    for (const auto& [c, code] : codes) {
      if (c == dev_class) expected = code;
    }
    EXPECT_EQ(devctl::devctl_pci_class_of(dev_class), expected) << dev_class;
  }
  EXPECT_EQ(devctl::devctl_pci_class_of(44), 0);
  EXPECT_EQ(devctl::devctl_pci_class_of(0xffffffffu), 0);
}

TEST(RunLines, AppendsLinesWithoutLineEndsAndSplitsLongOnes) {
  std::vector<std::string> lines = {"kept"};
  // The result has 7 entries: the one already there, three from the first printf (the empty line
  // counts), two from the 5000 characters (4094 + 906), and "last", which has no line end. The
  // second printf starts with the line end that closes the long line.
  devctl::devctl_run_lines(
      "printf 'a\\n\\nb c\\n'; head -c 5000 /dev/zero | tr '\\0' x; printf '\\nlast'", lines);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(lines[1], "a");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "b c");
  EXPECT_EQ(lines[4], std::string(4094, 'x'));
  EXPECT_EQ(lines[5], std::string(906, 'x'));
  EXPECT_EQ(lines[6], "last");
}

// Pieces hold at most 4094 characters; a line that fits is never split, whether it ends in a
// line end or in the end of the output.
TEST(RunLines, ALineOfAtMost4094CharactersIsOnePiece) {
  struct Case {
    const char* command;
    std::vector<size_t> pieces;
  };
  // A full piece followed by a line end must not leave an extra empty piece. In the last case 8188
  // is 2 * 4094: the first echo only ends that line, and the second makes the empty line of size
  // 0.
  const Case cases[] = {
      {"head -c 4094 /dev/zero | tr '\\0' x; echo", {4094}},
      {"head -c 4094 /dev/zero | tr '\\0' x", {4094}},
      {"head -c 4093 /dev/zero | tr '\\0' x; echo", {4093}},
      {"head -c 4095 /dev/zero | tr '\\0' x; echo", {4094, 1}},
      {"head -c 8188 /dev/zero | tr '\\0' x; echo; echo", {4094, 4094, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> lines;
    devctl::devctl_run_lines(c.command, lines);
    std::vector<size_t> sizes;
    for (const std::string& line : lines) {
      sizes.push_back(line.size());
      EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);
    }
    EXPECT_EQ(sizes, c.pieces);
  }
}

// Each path ends in a slash, so file names can be appended directly. The FireWire device sits one
// level deeper, below the bridge 0000:00:1c.0, so the search has to go past the top level.
const std::string sata = "/sys/devices/pci0000:00/0000:00:1f.2/";
const std::string scsi = "/sys/devices/pci0000:00/0000:00:10.0/";
const std::string firewire = "/sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/";

class PciRemove : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(sb);
    devctl_test::install_lsblk(sb, scripts);
    // A SATA controller (0x0106) with the disk sda, and a SCSI controller (0x0100) with sdb.
    sb.write(sata + "class", "0x010601\n");
    sb.write(sata + "subsystem_device", "0x0100\n");  // the code, but not in a class file
    sb.write(sata + "remove", "");
    sb.mkdir(sata + "ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1");
    sb.write(scsi + "class", "0x010000\n");
    sb.write(scsi + "remove", "");
    sb.mkdir(scsi + "host2/target2:0:0/2:0:0:0/block/sdb/sdb1");
    // The bridge has a remove file too, and removals() reads it: removing the FireWire device must
    // not take its parent along.
    sb.write("/sys/devices/pci0000:00/0000:00:1c.0/class", "0x060400\n");
    sb.write("/sys/devices/pci0000:00/0000:00:1c.0/remove", "");
  }
  // Kept out of SetUp so that one test can ask for class 13 with no such device. The class file
  // holds 0x0c0010, which matches the code 0x0c00 by its first four digits.
  void add_firewire() const {
    sb.write(firewire + "class", "0x0c0010\n");
    sb.write(firewire + "remove", "");
  }
  // The remove files that were written, as "<file>=<content>" lines.
  std::string removals() const {
    // The order of directories is fixed, so results compare as one string. A file that is missing
    // or still empty is left out; a written one keeps its line end, as in "remove=1\n".
    std::string written;
    for (const std::string& dir :
         {sata, scsi, firewire, std::string("/sys/devices/pci0000:00/0000:00:1c.0/")}) {
      auto content = sb.read(dir + "remove");
      if (content && !content->empty()) written += dir + "remove=" + *content;
    }
    return written;
  }
  // An exit status cannot be negative, so the result is shifted by 10: 0 arrives as 10 and -1 as
  // 9.
  testsupport::RunResult remove(int dev_class) const {
    return sb.run_fn([dev_class] { return devctl::devctl_remove_pci_device(dev_class) + 10; });
  }
  // Declared before sb, so it is destroyed after it: the directory with the bound script outlives
  // the sandbox.
  TempDir scripts;
  Sandbox sb;
};

TEST_F(PciRemove, ClassWithoutPciCodeDoesNothing) {
  add_firewire();
  for (int dev_class : {15, 16, -1, 1000}) {
    auto r = remove(dev_class);
    EXPECT_EQ(r.status, 10) << dev_class;
    EXPECT_EQ(r.out, "") << dev_class;
  }
  EXPECT_EQ(removals(), "");
}

TEST_F(PciRemove, NoDeviceOfTheClassRemovesNothing) {
  auto r = remove(13);
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(removals(), "");
}

TEST_F(PciRemove, RemovesTheDeviceOfTheClass) {
  add_firewire();
  auto r = remove(13);
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "remove pci cmd is echo 1 > " + firewire + "remove\n");
  EXPECT_EQ(removals(), firewire + "remove=1\n");
  EXPECT_FALSE(sb.exists("/tmp/lsblk.calls")) << "the guard is for the SCSI class alone";
}

TEST_F(PciRemove, GuardRefusesTheControllerOfTheRootDisk) {
  // In the inverse tree, the lines drawn below an entry are the devices it rests on. Here / is on
  // vg-root, and its disk sdb stands two levels down, below the SCSI controller. The disk sda
  // comes first but belongs to /data, so taking the first disk of the listing would be wrong.
  sb.write("/etc/lsblk/inverse",
           "NAME        TYPE MOUNTPOINT\n"
           "sda1        part /data\n"
           "\xe2\x94\x94\xe2\x94\x80sda       disk \n"
           "vg-root     lvm  /\n"
           "\xe2\x94\x94\xe2\x94\x80sdb1      part \n"
           "  \xe2\x94\x94\xe2\x94\x80sdb     disk \n");
  auto r = remove(24);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(removals(), "");
  EXPECT_EQ(sb.read("/tmp/lsblk.calls"), "[--inverse][--ascii][-o][NAME,TYPE,MOUNTPOINT]\n");
}

TEST_F(PciRemove, GuardKnowsARootFileSystemOnAWholeDisk) {
  // The entry mounted on / is itself the disk and has nothing below it, so the guard must look at
  // that line as well as at the lines under it.
  sb.write("/etc/lsblk/inverse",
           "NAME        TYPE MOUNTPOINT\n"
           "sda1        part /boot\n"
           "\xe2\x94\x94\xe2\x94\x80sda       disk \n"
           "sdb         disk /\n");
  auto r = remove(24);
  EXPECT_EQ(r.status, 9) << r.out;
  EXPECT_EQ(removals(), "");
}

TEST_F(PciRemove, GuardLetsTheScsiControllerGoWhenRootIsElsewhere) {
  sb.write("/etc/lsblk/inverse",
           "NAME        TYPE MOUNTPOINT\n"
           "sda1        part /\n"
           "\xe2\x94\x94\xe2\x94\x80sda       disk \n"
           "sdb1        part /data\n"
           "\xe2\x94\x94\xe2\x94\x80sdb       disk \n");
  auto r = remove(24);
  EXPECT_EQ(r.status, 10);
  // 0x0100 finds the SCSI controller, never the SATA one.
  EXPECT_EQ(r.out, "remove pci cmd is echo 1 > " + scsi + "remove\n");
  EXPECT_EQ(removals(), scsi + "remove=1\n");
}

TEST_F(PciRemove, HostileDeviceNameReachesFindAsOneWord) {
  // A device-mapper name holds whatever its creator chose. Unquoted, the shell would run both
  // touches; as one word, find looks for exactly this name and finds the root disk below the
  // SCSI controller.
  const std::string name = "a'$(touch${IFS}p1)';\"b\"`touch${IFS}p2`";
  sb.mkdir(scsi + "host2/target2:0:0/2:0:0:0/block/" + name);
  sb.write("/etc/lsblk/inverse",
           "NAME        TYPE MOUNTPOINT\n"
           "root        crypt /\n"
           "\xe2\x94\x94\xe2\x94\x80" +
               name + " disk \n");
  auto r = remove(24);
  EXPECT_EQ(r.status, 9) << r.out;
  EXPECT_EQ(removals(), "");
  // The commands run in /, where the touches would land.
  EXPECT_FALSE(sb.exists("/p1"));
  EXPECT_FALSE(sb.exists("/p2"));
}

// lsblk draws its tree in box drawing in a UTF-8 locale and in ASCII in any other: the guard
// finds the root disk in every locale.
class PciGuardLocale : public PciRemove, public testing::WithParamInterface<const char*> {};

TEST_P(PciGuardLocale, FindsTheRootDisk) {
  const std::string locale = GetParam();
  // Spellings differ between systems, such as en_US.UTF-8 and en_US.utf8. Hyphens are dropped on
  // both sides and case is ignored; matching the whole line keeps "C" from being satisfied by
  // "C.utf8".
  std::string plain = locale;
  std::erase(plain, '-');
  if (std::system(("locale -a 2>/dev/null | tr -d - | grep -qix '" + plain + "'").c_str()) != 0) {
    GTEST_SKIP() << "locale " << locale << " is not installed";
  }
  struct Case {
    const char* inverse;
    int status;
    std::string removed;
  };
  // In the first case the volume on / rests on two disks, sda and then sdb. The guard must follow
  // both branches, past the vertical bar, to see that the SCSI controller carries part of the root
  // file system.
  const Case cases[] = {
      {"NAME        TYPE MOUNTPOINT\n"
       "sda1        part /data\n"
       "\xe2\x94\x94\xe2\x94\x80sda       disk \n"
       "vg-root     lvm  /\n"
       "\xe2\x94\x9c\xe2\x94\x80sda2      part \n"
       "\xe2\x94\x82 \xe2\x94\x94\xe2\x94\x80sda     disk \n"
       "\xe2\x94\x94\xe2\x94\x80sdb1      part \n"
       "  \xe2\x94\x94\xe2\x94\x80sdb     disk \n",
       9, ""},
      {"NAME        TYPE MOUNTPOINT\n"
       "sda1        part /\n"
       "\xe2\x94\x94\xe2\x94\x80sda       disk \n"
       "sdb1        part /data\n"
       "\xe2\x94\x94\xe2\x94\x80sdb       disk \n",
       10, scsi + "remove=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status == 9 ? "root behind the SCSI controller" : "root on SATA");
    sb.write("/etc/lsblk/inverse", c.inverse);
    // Emptied for each case, so that removals() shows only what this case wrote.
    sb.write(scsi + "remove", "");
    auto r = sb.run_fn([&locale] {
      ::setenv("LC_ALL", locale.c_str(), 1);
      return devctl::devctl_remove_pci_device(24) + 10;
    });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(removals(), c.removed);
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, PciGuardLocale,
                         testing::Values("C", "POSIX", "C.UTF-8", "en_US.UTF-8"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may hold only letters, digits and underscores, so
                           // "en_US.UTF-8" becomes "en_USUTF8".
                           std::erase_if(name, [](char ch) { return ch == '.' || ch == '-'; });
                           return name;
                         });

// When the guard cannot tell which disks carry the root file system, the controller stays.
TEST_F(PciRemove, GuardThatCannotTellRemovesNothing) {
  struct Case {
    const char* why;
    const char* inverse;  // nullptr: lsblk prints nothing and fails
  };
  // Every case must end in a refusal. The fixture has no sdc directory, so that disk cannot be
  // placed under a controller. In the last case sda is found on the SATA side before the line with
  // "~": skipping that line would let the SCSI controller go although sdb1 also belongs to the
  // root tree.
  const Case cases[] = {
      {"no lsblk output", nullptr},
      {"nothing mounted on /", "NAME TYPE MOUNTPOINT\nsda1 part /data\n`-sda disk \n"},
      {"no disk below /", "NAME TYPE MOUNTPOINT\nroot crypt /\n`-loop0 loop \n"},
      {"a root disk without a sysfs path", "NAME TYPE MOUNTPOINT\nsdc1 part /\n`-sdc disk \n"},
      {"a line of the root tree that cannot be read",
       "NAME TYPE MOUNTPOINT\nroot lvm /\n|-sda1 part \n| `-sda disk \n  ~sdb1 part \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::unlink(sb.host("/etc/lsblk/inverse").c_str());
    if (c.inverse) sb.write("/etc/lsblk/inverse", c.inverse);
    auto r = remove(24);
    EXPECT_EQ(r.status, 9) << r.out;
    EXPECT_EQ(removals(), "");
  }
}

TEST(PciRescan, WritesTheRescanFile) {
  Sandbox sb;
  REQUIRE_SYSTEM(sb);
  sb.write("/sys/bus/pci/rescan", "");
  auto r = sb.run_fn([] { return devctl::rescan_pci_device() + 10; });
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.read("/sys/bus/pci/rescan"), "1\n");
}

}  // namespace
