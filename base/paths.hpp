// The fixed paths of a halvo system and the limits of the texts that name them: the one place
// where the programs learn where things are.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The whitelist database, relative to the system's root.
inline constexpr const char* kWhitelistDbPath = "/etc/halvo/db/whlist.db";

// The special lists: one path a line, naming the files that need one particular label value.
inline constexpr const char* kParentListPath = "/usr/share/halvo-utils/data/parent_list";
inline constexpr const char* kScriptListPath = "/usr/share/halvo-utils/data/script_list";
inline constexpr const char* kQuorinListPath = "/usr/share/halvo-utils/data/quorin_list";
inline constexpr const char* kTrustListPath = "/usr/share/halvo-utils/data/trust_list";
inline constexpr const char* kSecadmListPath = "/usr/share/halvo-utils/data/secadm_list";
inline constexpr const char* kAudadmListPath = "/usr/share/halvo-utils/data/audadm_list";
inline constexpr const char* kReadonlyListPath = "/usr/share/halvo-utils/data/readonly_list";

// The whitelist service's work: scan inputs and their scan lists in the temp directory, the
// marker of a pending relabel, and the configured number of scan workers. A writer of scan inputs
// holds an exclusive flock on the temp directory itself while it adds one and moves the relabel
// status; the service holds it while it collects its inputs and while it ends a run. The
// database is only ever locked after it.
inline constexpr const char* kTmpDir = "/etc/halvo/tmp";
inline constexpr const char* kExectlMarker = "/.exectl";
inline constexpr const char* kNcpuPath = "/etc/halvo/ncpu";

// How scan inputs and their scan lists are named: base/scan_names.hpp.

// How many times one start of the whitelist service runs while scan inputs keep coming in during
// its runs: a package operation runs dpkg a few times, and the hook's request to start the
// service merges into a run already going.
inline constexpr int kServicePasses = 4;

// How long a program waits for the whitelist database while another holds its lock: long enough
// to outwait another program's load, short enough not to stall a boot.
inline constexpr int kDbBusyTimeoutMs = 10000;

// dpkg's database: each installed package's file list and MD5 sums, the packages' stanzas (with
// their conffiles' sums) and the diversions; and what the dpkg hook keeps of the lists it
// handled.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";
inline constexpr const char* kDpkgStatusPath = "/var/lib/dpkg/status";
inline constexpr const char* kDpkgDiversionsPath = "/var/lib/dpkg/diversions";
inline constexpr const char* kPackageStateParent = "/var/lib/halvo-utils";
inline constexpr const char* kPackageStateDir = "/var/lib/halvo-utils/dpkg";
// The hook's index of the packages it follows, one line a package, in its state directory.
inline constexpr const char* kPackageIndexName = "index";
inline constexpr const char* kPackageIndexPath = "/var/lib/halvo-utils/dpkg/index";
// The rest of the hook's state directory: the lock two hooks take turns on, the copies of the
// lists handled, the real locations of listed paths, what the hook vouched for of the files it
// handed over (a file each per package in the three directories), and its copy of dpkg's
// diversions.
inline constexpr const char* kPackageLockName = "lock";
inline constexpr const char* kPackageListsDirName = "lists";
inline constexpr const char* kPackageLocatedDirName = "located";
inline constexpr const char* kPackageHandedDirName = "handed";
inline constexpr const char* kPackageDiversionsName = "diversions";
// The whitelist service's systemd unit, which the dpkg hook starts once it handed over files.
inline constexpr const char* kWlinitServiceUnit = "halvo-wlinit.service";
// Present while systemd runs the system: only then is the whitelist service started.
inline constexpr const char* kSystemdRunningPath = "/run/systemd/system";

// The label every file carries: the extended attribute that the security module checks.
inline constexpr const char* kLabelXattrName = "security.halvo";

// What the kernel side of the security module publishes: whether it is on, its status items
// (one number each, in order), its version, and the list of present devices.
inline constexpr const char* kModuleStatusPath = "/sys/kernel/security/halvo/status";
inline constexpr const char* kModuleStatusItemsPath = "/sys/kernel/security/halvo/module_status";
inline constexpr const char* kModuleVersionPath = "/sys/kernel/security/halvo/version";
inline constexpr const char* kDeviceInfoPath = "/sys/kernel/security/halvo/device_info";
// A process's label below /proc/<pid>: the module's own attribute file, and the one every
// security module shares, read when the first is not there.
inline constexpr const char* kProcessLabelName = "attr/tarq/current";
inline constexpr const char* kProcessSharedLabelName = "attr/current";

// The device-control policy file.
inline constexpr const char* kPolicyFilePath = "/etc/halvo/devctl/devctl.xml";

// The kernel's USB drivers, among them the generic usb driver (its bind and unbind files and a
// directory per bound device); the PCI bus's devices (each a link into the device tree below
// kPciDeviceTreePrefix) and its rescan file; the bluetooth adapters' class directory.
inline constexpr const char* kUsbDriversDir = "/sys/bus/usb/drivers";
inline constexpr const char* kUsbDriverDir = "/sys/bus/usb/drivers/usb";
inline constexpr const char* kPciDevicesDir = "/sys/bus/pci/devices";
inline constexpr const char* kPciDeviceTreePrefix = "/sys/devices/pci";
inline constexpr const char* kPciRescanPath = "/sys/bus/pci/rescan";
inline constexpr const char* kBluetoothClassDir = "/sys/class/bluetooth";
// The device tree below the first PCI root bridge, searched for a device of a class.
inline constexpr const char* kPciRootBridgeDir = "/sys/devices/pci0000:00";
// The MMC bus's devices and the MMC block driver (its bind and unbind files).
inline constexpr const char* kMmcDevicesDir = "/sys/bus/mmc/devices";
inline constexpr const char* kMmcBlockDriverDir = "/sys/bus/mmc/drivers/mmcblk";
// The processors' description, which tells the module's protocol number.
inline constexpr const char* kCpuInfoPath = "/proc/cpuinfo";

// The programs of the peripheral services, which are made unusable while a service is blocked.
inline constexpr const char* kCupsdPath = "/usr/sbin/cupsd";
inline constexpr const char* kBluetoothdPath = "/usr/lib/bluetooth/bluetoothd";
// Their systemd units, and the tools a service switch runs.
inline constexpr const char* kCupsServiceUnit = "cups.service";
inline constexpr const char* kBluetoothServiceUnit = "bluetooth.service";
inline constexpr const char* kChmodPath = "/usr/bin/chmod";
inline constexpr const char* kSystemctlPath = "/usr/bin/systemctl";

// Texts are held as the system's fixed buffers held them: a longer text is cut to what the
// buffer it models holds (util::bounded, util::bounded_join).
// A path buffer of PATH_MAX (4096) bytes: a root mount prefix where it is compared with a line,
// a file name placed in a directory, the path of a scan list record, the "/data" twin of a path,
// the usb driver's authorized file.
inline constexpr size_t kPathBufferLimit = 4095;
// The 4097-byte buffer into which a root mount prefix and a path are joined ("%s%s"): a listed
// path or a row's path under the prefix, a list file of the target, the database's path.
inline constexpr size_t kJoinedPathLimit = 4096;
// The logical path digested into a row's digest.
inline constexpr size_t kDigestedPathLimit = 4097;
// The 512-byte buffer into which the USB authorisation and driver files' paths are formatted.
inline constexpr size_t kAuthorizePathLimit = 511;

}  // namespace base
