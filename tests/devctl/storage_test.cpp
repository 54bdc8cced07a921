// Storage rebinding: the hot-plug check against a stand-in lsblk, the USB pass over a scripted
// device list, and the removable-device and MMC rebinds against fixture sysfs trees.
#include "devctl/storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/devctl/lsblk_standin.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using testsupport::Sandbox;
using testsupport::TempDir;

class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(sb);
    devctl_test::install_lsblk(sb, scripts);
  }
  // Comes before the sandbox so that it is destroyed after it, as install_lsblk() is given both.
  TempDir scripts;
  Sandbox sb;
};

// --- hot-plug check ---

struct HotplugCase {
  const char* name;
  // The answer to the first query, which asks for KNAME and HOTPLUG of all devices.
  const char* pairs;
  // Answers to the later MOUNTPOINT queries, keyed by device name without /dev/.
  std::map<std::string, std::string> mounts;
  int result;
  const char* out;
  // The expected call record: one line per lsblk run with each argument in brackets, so a name
  // split into two words would show as two pairs of brackets.
  const char* calls;
};

// Cases show under their names in test listings.
void PrintTo(const HotplugCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter interface alone, because StorageTest already derives from testing::Test and
// TestWithParam would bring in a second copy of that base.
class HotplugCheck : public StorageTest, public testing::WithParamInterface<HotplugCase> {};

TEST_P(HotplugCheck, ReadsLsblk) {
  const HotplugCase& c = GetParam();
  sb.write("/etc/lsblk/pairs", c.pairs);
  for (const auto& [kname, output] : c.mounts) sb.write("/etc/lsblk/mounts/" + kname, output);

  // Results are shifted by 10 so that a -1 would come back as status 9 and not be lost as a
  // negative number.
  auto r = sb.run_fn([] { return devctl::devctl_hotplug_disk_unmounted() + 10; });

  EXPECT_EQ(r.status, c.result + 10) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(sb.read("/tmp/lsblk.calls"), c.calls);
  // One of the names contains a touch command for this path; the file would appear if a shell
  // expanded the name.
  EXPECT_FALSE(sb.exists("/tmp/p")) << "a name from lsblk ran as a command";
}

// The header and one empty row: a device that is mounted nowhere.
const char* unmounted = "MOUNTPOINT\n\n";

// The result is 1 when the first hot-plug device has no mount point, and then nothing is printed
// and no later device is queried: sdc is absent from the calls. If the first one is mounted, the
// remaining devices are still queried but cannot change the 0. A mount point in any row counts, as
// with sdb, whose own row is empty while its partition's is not. The printed "return:" number is
// not the function's result: with no hot-plug device it is 1 while the result is 0. The 26-letter
// name is cut to its first 19 letters.
INSTANTIATE_TEST_SUITE_P(
    Storage, HotplugCheck,
    testing::Values(
        HotplugCase{"NoHotplugDevice",
                    "KNAME=\"sda\" HOTPLUG=\"0\"\nKNAME=\"sda1\" HOTPLUG=\"0\"\n",
                    {},
                    0,
                    "return: 1\n",
                    "[-Po][KNAME,HOTPLUG]\n"},
        HotplugCase{"FirstHotplugDiskUnmountedStopsReading",
                    "KNAME=\"sda\" HOTPLUG=\"0\"\nKNAME=\"sdb\" HOTPLUG=\"1\"\nKNAME=\"sdc\" "
                    "HOTPLUG=\"1\"\n",
                    {{"sdb", unmounted}},
                    1,
                    "",
                    "[-Po][KNAME,HOTPLUG]\n[-o][MOUNTPOINT][/dev/sdb]\n"},
        HotplugCase{
            "MountedPartitionCountsForTheDisk",
            "KNAME=\"sdb\" HOTPLUG=\"1\"\nKNAME=\"sdb1\" HOTPLUG=\"1\"\n",
            {{"sdb", "MOUNTPOINT\n\n/media/stick\n"}, {"sdb1", "MOUNTPOINT\n/media/stick\n"}},
            0,
            "return: 0\n",
            "[-Po][KNAME,HOTPLUG]\n[-o][MOUNTPOINT][/dev/sdb]\n[-o][MOUNTPOINT][/dev/sdb1]\n"},
        HotplugCase{
            "OnlyTheFirstHotplugDeviceDecides",
            "KNAME=\"sdb\" HOTPLUG=\"1\"\nKNAME=\"sdc\" HOTPLUG=\"1\"\n",
            {{"sdb", "MOUNTPOINT\n/media/stick\n"}, {"sdc", unmounted}},
            0,
            "return: 0\n",
            "[-Po][KNAME,HOTPLUG]\n[-o][MOUNTPOINT][/dev/sdb]\n[-o][MOUNTPOINT][/dev/sdc]\n"},
        HotplugCase{"HostileNameIsOneWord",
                    "KNAME=\"';$(touch /tmp/p) x\" HOTPLUG=\"1\"\n",
                    {{"';$(touch /tmp/p) x", unmounted}},
                    1,
                    "",
                    "[-Po][KNAME,HOTPLUG]\n[-o][MOUNTPOINT][/dev/';$(touch /tmp/p) x]\n"},
        HotplugCase{"LongNameIsCut",
                    "KNAME=\"abcdefghijklmnopqrstuvwxyz\" HOTPLUG=\"1\"\n",
                    {{"abcdefghijklmnopqrs", "MOUNTPOINT\n/mnt\n"}},
                    0,
                    "return: 0\n",
                    "[-Po][KNAME,HOTPLUG]\n[-o][MOUNTPOINT][/dev/abcdefghijklmnopqrs]\n"}),
    [](const testing::TestParamInfo<HotplugCase>& info) { return info.param.name; });

// --- USB pass over a scripted device list ---

// One scripted device. Every call that reaches it is logged as "<id> <call>".
struct ScriptedDevice {
  std::string id;
  int descriptor_rc = 0;
  // Vendor, product, index of the serial string and number of configurations. device() replaces
  // the last with the size of its list.
  devctl::UsbDeviceDescriptor descriptor{0x1234, 0x5678, 3, 1};
  // Nonzero makes open() fail with this code, and the device then leaves no trace in the log.
  int open_error = 0;
  // One entry per configuration index; nullopt: its descriptor cannot be read.
  std::vector<std::optional<std::vector<devctl::UsbInterfaceClass>>> configurations;
  // Without a value the pass prints the serial as "(null)".
  std::optional<std::string> serial;
  bool driver_active = true;
  int detach_rc = 0;
};

class ScriptedOpenDevice final : public devctl::UsbOpenDevice {
 public:
  ScriptedOpenDevice(const ScriptedDevice& d, std::vector<std::string>& log) : d_(d), log_(log) {}
  // Logging from the destructor makes the end of the handle visible, so the tests can see that a
  // device is closed before the next one is opened.
  ~ScriptedOpenDevice() override { log("close"); }
  // Gives the same serial for any index; the index itself is checked through the log.
  std::optional<std::string> ascii_string(uint8_t index) override {
    log("string " + std::to_string(index));
    return d_.serial;
  }
  bool kernel_driver_active(int interface) override {
    log("active " + std::to_string(interface));
    return d_.driver_active;
  }
  int detach_kernel_driver(int interface) override {
    log("detach " + std::to_string(interface));
    return d_.detach_rc;
  }
  int claim_interface(int interface) override {
    log("claim " + std::to_string(interface));
    return 0;
  }
  int release_interface(int interface) override {
    log("release " + std::to_string(interface));
    return 0;
  }
  int attach_kernel_driver(int interface) override {
    log("attach " + std::to_string(interface));
    return 0;
  }

 private:
  void log(const std::string& call) { log_.push_back(d_.id + " " + call); }
  // Refers to the data inside the ScriptedUsbDevice that opened this handle, so the handle must
  // not outlive that device.
  const ScriptedDevice& d_;
  std::vector<std::string>& log_;
};

class ScriptedUsbDevice final : public devctl::UsbDevice {
 public:
  ScriptedUsbDevice(ScriptedDevice d, std::vector<std::string>& log)
      : d_(std::move(d)), log_(log) {}
  int descriptor(devctl::UsbDeviceDescriptor& out) override {
    // On failure the caller's descriptor stays untouched, so a caller that ignored the code would
    // work with its own old values.
    if (d_.descriptor_rc == 0) out = d_.descriptor;
    return d_.descriptor_rc;
  }
  bool configuration(uint8_t index, std::vector<devctl::UsbInterfaceClass>& interfaces) override {
    // An index past the list and an entry without a value look the same to the caller: not
    // readable.
    if (index >= d_.configurations.size() || !d_.configurations[index]) return false;
    interfaces = *d_.configurations[index];
    return true;
  }
  std::unique_ptr<devctl::UsbOpenDevice> open(int& error) override {
    // Set on success too, so the caller does not see a stale code.
    error = d_.open_error;
    if (error != 0) return nullptr;
    log_.push_back(d_.id + " open");
    return std::make_unique<ScriptedOpenDevice>(d_, log_);
  }

 private:
  ScriptedDevice d_;
  std::vector<std::string>& log_;
};

class ScriptedBus final : public devctl::UsbBus {
 public:
  ScriptedBus(int init_rc, std::vector<ScriptedDevice> devices) : init_rc_(init_rc) {
    for (auto& d : devices)
      devices_.push_back(std::make_unique<ScriptedUsbDevice>(std::move(d), log));
  }
  int init() override { return init_rc_; }
  // Hands out plain pointers that the bus keeps owning; they are valid as long as the bus exists.
  std::vector<devctl::UsbDevice*> devices() override {
    std::vector<devctl::UsbDevice*> result;
    for (auto& d : devices_) result.push_back(d.get());
    return result;
  }
  // Declared before devices_ so that it outlives them: the devices and their handles hold
  // references to it. For the same reason a bus must stay where it was built, since a moved one
  // would leave them pointing at the old log.
  std::vector<std::string> log;

 private:
  int init_rc_;
  std::vector<std::unique_ptr<ScriptedUsbDevice>> devices_;
};

using Interfaces = std::vector<devctl::UsbInterfaceClass>;

ScriptedDevice device(std::string id, std::vector<std::optional<Interfaces>> configurations) {
  ScriptedDevice d;
  d.id = std::move(id);
  d.configurations = std::move(configurations);
  // Keeps the announced count in step with the list, so a device with two configurations is asked
  // for indexes 0 and 1.
  d.descriptor.num_configurations = static_cast<uint8_t>(d.configurations.size());
  return d;
}

class UsbReattach : public StorageTest {
 protected:
  // Runs the pass over `devices` in the sandbox; the log of device calls comes back joined.
  testsupport::RunResult run(int init_rc, std::vector<ScriptedDevice> devices) {
    auto r = sb.run_fn([&] {
      // The bus is built inside the sandboxed function, and its log leaves through a file, because
      // changes to memory there are not relied on to reach the test.
      ScriptedBus bus(init_rc, devices);
      int rc = devctl::devctl_usb_storage_reattach(bus);
      std::ofstream log("/tmp/usb.log");
      for (const auto& line : bus.log) log << line << "\n";
      return rc + 10;
    });
    log = sb.read("/tmp/usb.log").value_or("<none>");
    return r;
  }
  // Scripts one hot-plug disk, sdb. Unmounted, it makes the check return 1 and lets the pass go
  // on; mounted, it makes it return 0 and stops the drivers from being touched.
  void hotplug_disk(bool mounted) {
    sb.write("/etc/lsblk/pairs", "KNAME=\"sdb\" HOTPLUG=\"1\"\n");
    sb.write("/etc/lsblk/mounts/sdb", mounted ? "MOUNTPOINT\n/media/stick\n" : unmounted);
  }
  std::string log;
};

TEST_F(UsbReattach, DetachesAndAttachesMassStorageOnly) {
  hotplug_disk(/*mounted=*/false);
  ScriptedDevice stick = device("stick", {Interfaces{{8, 6}}});
  stick.serial = "AB12";
  ScriptedDevice bare = device("bare", {Interfaces{{8, 6}}});
  bare.descriptor.id_vendor = 0x0bda;
  bare.descriptor.id_product = 0x0129;
  // The serial string is requested even for index 0, as "bare string 0" below shows.
  bare.descriptor.i_serial_number = 0;
  ScriptedDevice idle = device("idle", {Interfaces{{8, 6}}});  // no driver bound: nothing to detach
  idle.driver_active = false;

  // Three of the seven devices end on the pair 8, 6 and are handled. The cdrom shares the 8 but
  // not the 6, and combo contains the pair twice, yet its last interface is 3, 1.
  auto r = run(0, {device("hub", {Interfaces{{9, 0}}}), device("printer", {Interfaces{{7, 1}}}),
                   stick, device("cdrom", {Interfaces{{8, 2}}}), bare, idle,
                   // the last interface of the last configuration decides
                   device("combo", {Interfaces{{3, 1}, {8, 6}}, Interfaces{{8, 6}, {3, 1}}})});

  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(r.err, "");
  // The idle device skips the detach but is still claimed, released and attached. Devices that do
  // not qualify are opened and closed with nothing in between.
  EXPECT_EQ(log,
            "hub open\nhub close\n"
            "printer open\nprinter close\n"
            "stick open\nstick string 3\nstick active 0\nstick detach 0\n"
            "stick claim 0\nstick release 0\nstick attach 0\nstick close\n"
            "cdrom open\ncdrom close\n"
            "bare open\nbare string 0\nbare active 0\nbare detach 0\n"
            "bare claim 0\nbare release 0\nbare attach 0\nbare close\n"
            "idle open\nidle string 3\nidle active 0\n"
            "idle claim 0\nidle release 0\nidle attach 0\nidle close\n"
            "combo open\ncombo close\n");
  // A line appears for a successful detach alone, so idle has none. The numbers are hexadecimal
  // and padded to four digits: 0x0129 prints as 0129.
  EXPECT_EQ(r.out,
            "device: pid:5678, vid:1234, serial:AB12,Kernel Driver Detached !\n"
            "device: pid:0129, vid:0bda, serial:(null),Kernel Driver Detached !\n");
  // The hot-plug check ran once for each mass-storage device.
  std::string one_check = "[-Po][KNAME,HOTPLUG]\n[-o][MOUNTPOINT][/dev/sdb]\n";
  // One round of the check is two lsblk calls. Stick, bare and idle account for the three rounds;
  // the other devices must not cause any.
  EXPECT_EQ(sb.read("/tmp/lsblk.calls"), one_check + one_check + one_check);
}

TEST_F(UsbReattach, MountedHotplugDiskLeavesDriversAlone) {
  hotplug_disk(/*mounted=*/true);
  auto r = run(0, {device("stick", {Interfaces{{8, 6}}})});
  EXPECT_EQ(r.status, 10) << r.err;
  // The device is recognised, but no call that could disturb the mounted disk reaches it, not even
  // the one for its serial.
  EXPECT_EQ(log, "stick open\nstick close\n");
  // This line comes from the hot-plug check, which found sdb mounted.
  EXPECT_EQ(r.out, "return: 0\n");
}

TEST_F(UsbReattach, FailedDetachStillClaimsReleasesAndAttaches) {
  hotplug_disk(/*mounted=*/false);
  ScriptedDevice stick = device("stick", {Interfaces{{8, 6}}});
  // The failure suppresses the "Detached" line and nothing else: the remaining calls follow in the
  // same order and the pass still returns 0.
  stick.detach_rc = -6;
  auto r = run(0, {stick});
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(log,
            "stick open\nstick string 3\nstick active 0\nstick detach 0\n"
            "stick claim 0\nstick release 0\nstick attach 0\nstick close\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(UsbReattach, UnopenableDeviceAndUnreadableConfigurationArePassedOver) {
  hotplug_disk(/*mounted=*/false);
  ScriptedDevice locked = device("locked", {Interfaces{{8, 6}}});
  locked.open_error = -3;
  // Blank and partial come after stick on purpose: a result kept over from the device before would
  // make the pass treat them as mass storage.
  auto r = run(
      0, {locked, device("stick", {Interfaces{{8, 6}}}),
          // follows a mass-storage device, yet nothing readable makes it one
          device("blank", {std::nullopt}), device("partial", {std::nullopt, Interfaces{{7, 1}}})});
  EXPECT_EQ(r.status, 10);
  // The open failure belongs to locked, the two configuration messages to blank and partial. For
  // partial the second configuration is still read and gives 7, 1.
  EXPECT_EQ(r.err,
            "libusb_open failed, ret = -3\n"
            "Couldn't get configuration descriptor 0, some information will be missing\n"
            "Couldn't get configuration descriptor 0, some information will be missing\n");
  EXPECT_EQ(log,
            "stick open\nstick string 3\nstick active 0\nstick detach 0\n"
            "stick claim 0\nstick release 0\nstick attach 0\nstick close\n"
            "blank open\nblank close\npartial open\npartial close\n");
}

TEST_F(UsbReattach, StopsAtLibraryListOrDescriptorFailure) {
  // Status 9 is the shifted -1. The pass ends before it looks at the device list, so the log is
  // empty although a device was scripted.
  auto r = run(-99, {device("stick", {Interfaces{{8, 6}}})});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "unable to initialize libusb: -99\n");
  EXPECT_EQ(log, "");

  // A bus that starts but lists no devices is an error as well, not an empty success.
  r = run(0, {});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "can't find usb list\n");

  ScriptedDevice broken = device("broken", {Interfaces{{8, 6}}});
  broken.descriptor_rc = -1;
  // The descriptor failure ends the whole pass, unlike a failed open, which skips one device:
  // "after" is never opened, while the hub before it has been closed properly.
  r = run(0, {device("hub", {Interfaces{{9, 0}}}), broken, device("after", {Interfaces{{9, 0}}})});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "can't find usb list information\n");
  EXPECT_EQ(log, "hub open\nhub close\n");
}

TEST_F(UsbReattach, LibusbWithoutDevicesFails) {
  // The sandbox has no USB devices: the library either cannot start or lists nothing.
  auto r = sb.run_fn([] { return devctl::devctl_usb_storage_reattach() + 10; });
  EXPECT_EQ(r.status, 9);
  EXPECT_TRUE(r.err.starts_with("unable to initialize libusb: ") ||
              r.err == "can't find usb list\n")
      << r.err;
}

// --- removable devices ---

// An optical drive as sysfs shows it: /sys/block/<name> links to the device's block directory,
// whose device/driver links to the driver with its bound device and bind files.
void optical_drive(const Sandbox& sb, const std::string& block_dir, const std::string& name,
                   const std::string& removable, const std::string& driver) {
  std::string dev = "/sys/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
  sb.write(dev + "/block/" + name + "/removable", removable);
  // Points back to the device directory that contains this block directory, so the links form a
  // loop as they do in sysfs.
  sb.symlink(dev, dev + "/block/" + name + "/device");
  sb.symlink(driver, dev + "/driver");
  // The two strings are joined as they are, so block_dir has to end in a slash.
  sb.symlink(dev + "/block/" + name, block_dir + name);
  // The bound device appears in the driver's directory as a link named after it; that name is what
  // has to be written to unbind and bind.
  sb.symlink(dev, driver + "/1:0:0:0");
  // These three files lie beside the device link, so the rebind has to tell them apart from a
  // device name.
  sb.write(driver + "/bind", "");
  sb.write(driver + "/unbind", "");
  sb.write(driver + "/uevent", "");
}

TEST_F(StorageTest, RebindsTheDriverOfARemovableOpticalDrive) {
  optical_drive(sb, "/sys/block/", "sr0", "1\n", "/sys/bus/scsi/drivers/sr");
  // A second block device that must be ignored: the expected output below has no line for sda.
  sb.symlink("/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda",
             "/sys/block/sda");

  auto r = sb.run_fn([] { return devctl::devctl_rebind_removable("/sys/block/"); });

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("/sys/bus/scsi/drivers/sr/unbind"), "1:0:0:0\n");
  EXPECT_EQ(sb.read("/sys/bus/scsi/drivers/sr/bind"), "1:0:0:0\n");
  // The blank line after "buffer: 1" comes from the newline in the removable file followed by the
  // message's own. In the command, && makes the bind depend on the unbind.
  EXPECT_EQ(r.out,
            "cat_cmd: cat '/sys/block/sr0/removable'\n"
            "buffer: 1\n\n"
            "path: /sys/block/sr0/device/driver\n"
            "device: ptr->d_name: 1:0:0:0, strlen : 7\n"
            "rebind cmd: cd '/sys/block/sr0/device/driver' && printf '%s\\n' '1:0:0:0' > unbind && "
            "printf '%s\\n' '1:0:0:0' > bind, ret: 0\n");
}

// With a removable value of 0 the function stops after reading it: no driver path is looked up and
// both files stay empty.
TEST_F(StorageTest, FixedOpticalDriveIsLeftAlone) {
  optical_drive(sb, "/sys/block/", "sr0", "0\n", "/sys/bus/scsi/drivers/sr");
  auto r = sb.run_fn([] { return devctl::devctl_rebind_removable("/sys/block/"); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("/sys/bus/scsi/drivers/sr/unbind"), "");
  EXPECT_EQ(sb.read("/sys/bus/scsi/drivers/sr/bind"), "");
  EXPECT_EQ(r.out, "cat_cmd: cat '/sys/block/sr0/removable'\nbuffer: 0\n\n");
}

TEST_F(StorageTest, FailedUnbindSkipsTheBind) {
  optical_drive(sb, "/sys/block/", "sr0", "1\n", "/sys/bus/scsi/drivers/sr");
  ::unlink(sb.host("/sys/bus/scsi/drivers/sr/unbind").c_str());
  // A directory in the file's place refuses writing even to root, which a file without write
  // permission would not.
  sb.mkdir("/sys/bus/scsi/drivers/sr/unbind");  // cannot be written
  auto r = sb.run_fn([] { return devctl::devctl_rebind_removable("/sys/block/"); });
  // The failed command does not become the function's result; it shows in the printed "ret:"
  // value, which must not be 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("/sys/bus/scsi/drivers/sr/bind"), "");
  EXPECT_EQ(r.out.find(", ret: 0\n"), std::string::npos) << r.out;
}

TEST_F(StorageTest, MissingDirectoryFails) {
  auto r = sb.run_fn([] { return devctl::devctl_rebind_removable("/sys/block/") + 10; });
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "");
}

TEST_F(StorageTest, DirectoryWithBlanksAndSemicolonIsOneWord) {
  // Unquoted, the semicolons would start a touch command that creates /tmp/pw, and the lone quote
  // would upset simple quoting.
  const std::string dir = "/tmp/a b;touch /tmp/pw;'x/";
  optical_drive(sb, dir, "sr0", "1\n", dir + "drv");
  auto r = sb.run_fn([&] { return devctl::devctl_rebind_removable(dir); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read(dir + "drv/unbind"), "1:0:0:0\n");
  EXPECT_EQ(sb.read(dir + "drv/bind"), "1:0:0:0\n");
  EXPECT_FALSE(sb.exists("/tmp/pw"));
  // Inside single quotes a quote is written as '\'' : close, an escaped quote, open again. The
  // doubled backslash is the C++ spelling of one.
  EXPECT_NE(r.out.find("cat_cmd: cat '/tmp/a b;touch /tmp/pw;'\\''x/sr0/removable'\n"),
            std::string::npos)
      << r.out;
}

// --- MMC ---

class MmcBind : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by itself
    // before it uses the sandbox.
    if (IsSkipped()) return;
    // Relative to /sys/bus/mmc/devices, three levels up is /sys, so the link leads to the
    // directory made on the next line.
    sb.symlink("../../../devices/platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001",
               "/sys/bus/mmc/devices/mmc0:0001");
    sb.mkdir("/sys/devices/platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1");
    sb.write("/sys/bus/mmc/drivers/mmcblk/bind", "");
    sb.write("/sys/bus/mmc/drivers/mmcblk/unbind", "");
    // The SATA disk lies under a PCI path and the MMC card under a platform path, so the tree
    // tells the two kinds of root device apart.
    sb.mkdir("/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2");
    // awk reaches its implementation through /etc/alternatives, which the sandbox lacks.
    std::error_code ec;
    // The error code keeps a machine without this link from throwing; the sandbox then gets no
    // link either.
    auto awk = std::filesystem::read_symlink("/etc/alternatives/awk", ec);
    if (!ec) sb.symlink(awk.string(), "/etc/alternatives/awk");
  }
  // A perm of 1 binds the card's driver and 2 unbinds it; the result is shifted by 10 as above.
  testsupport::RunResult run(int perm) {
    return sb.run_fn([perm] { return devctl::devctl_bind_unbind_mmc(perm) + 10; });
  }
};

// A listing in inverse order, partition first and its disk below it. The escaped bytes are the
// UTF-8 tree lines before a disk name. A hex escape takes in all hex digits that follow, which
// works here because m and s are none; a name starting with a to f would need a split literal.
const char* root_on_mmc =
    "NAME        TYPE MOUNTPOINT\n"
    "mmcblk0p2   part /\n"
    "\xe2\x94\x94\xe2\x94\x80mmcblk0   disk \n"
    "sda1        part /data\n"
    "\xe2\x94\x94\xe2\x94\x80sda       disk \n";
// The card is still present and mounted, but not as root, so a check for any mounted MMC partition
// would wrongly refuse here.
const char* root_on_sata =
    "NAME        TYPE MOUNTPOINT\n"
    "mmcblk0p1   part /media/card\n"
    "\xe2\x94\x94\xe2\x94\x80mmcblk0   disk \n"
    "sda2        part /\n"
    "\xe2\x94\x94\xe2\x94\x80sda       disk \n";

TEST_F(MmcBind, RootOnPlatformMmcRefusesBothWays) {
  sb.write("/etc/lsblk/inverse", root_on_mmc);
  // Both directions are refused with -1 and without output, so binding is not treated as the
  // harmless one.
  for (int perm : {2, 1}) {
    auto r = run(perm);
    EXPECT_EQ(r.status, 9) << perm;
    EXPECT_EQ(r.out, "") << perm;
  }
  EXPECT_EQ(sb.read("/sys/bus/mmc/drivers/mmcblk/unbind"), "");
  EXPECT_EQ(sb.read("/sys/bus/mmc/drivers/mmcblk/bind"), "");
}

// With the root file system on SATA, the card's driver is bound (perm 1) or unbound (perm 2): the
// device's name goes to that file only.
TEST_F(MmcBind, RootOnSataBindsAndUnbinds) {
  struct Case {
    int perm;
    const char* written;
    const char* untouched;
  };
  const Case cases[] = {
      {1, "/sys/bus/mmc/drivers/mmcblk/bind", "/sys/bus/mmc/drivers/mmcblk/unbind"},
      {2, "/sys/bus/mmc/drivers/mmcblk/unbind", "/sys/bus/mmc/drivers/mmcblk/bind"},
  };
  sb.write("/etc/lsblk/inverse", root_on_sata);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    // Emptied for each case, otherwise the name written for perm 1 would still be in the bind file
    // when perm 2 expects it untouched.
    sb.write("/sys/bus/mmc/drivers/mmcblk/bind", "");
    sb.write("/sys/bus/mmc/drivers/mmcblk/unbind", "");
    auto r = run(c.perm);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_EQ(r.out, "devctl_bind_unbind_mmc perm:" + std::to_string(c.perm) + " ret:0");
    // The name is that of the entry in /sys/bus/mmc/devices, not of the block device mmcblk0.
    EXPECT_EQ(sb.read(c.written), "mmc0:0001\n");
    EXPECT_EQ(sb.read(c.untouched), "");
  }
}

}  // namespace
