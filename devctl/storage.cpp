#include "devctl/storage.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/paths.hpp"
#include "util/dir.hpp"
#include "util/line_reader.hpp"
#include "util/report.hpp"
#include "util/shell.hpp"

namespace devctl {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Kernel names in lsblk's pairs output are short; longer text is cut to this many bytes.
constexpr size_t kname_max = 19;

constexpr int usb_class_mass_storage = 8;
constexpr int usb_subclass_atapi = 2;  // optical drives

// The hot-plug check is global and runs for every qualifying device, as lsblk's view changes
// while drivers come and go.
void reattach_if_hotplug_unmounted(UsbOpenDevice& device, const UsbDeviceDescriptor& desc,
                                   Act act) {
  if (devctl_hotplug_disk_unmounted() != 1) return;
  std::optional<std::string> serial = device.ascii_string(desc.i_serial_number);
  if (act == Act::dry_run) {
    util::report(util::Kind::progress,
                 "would detach and attach the kernel driver of interface 0: pid:%04x, vid:%04x, "
                 "serial:%s\n",
                 desc.id_product, desc.id_vendor, serial ? serial->c_str() : "(null)");
    return;
  }
  if (device.kernel_driver_active(0) && device.detach_kernel_driver(0) == 0) {
    util::report(util::Kind::progress,
                 "device: pid:%04x, vid:%04x, serial:%s,Kernel Driver Detached !\n",
                 desc.id_product, desc.id_vendor, serial ? serial->c_str() : "(null)");
  }
  // Claiming and releasing makes the interface free for the driver to take again.
  std::ignore = device.claim_interface(0);
  std::ignore = device.release_interface(0);
  std::ignore = device.attach_kernel_driver(0);
}

// The root disks' names, as lsblk's inverse tree gives them below the device mounted on /.
constexpr const char* root_disks_command =
    "lsblk --inverse -o NAME,TYPE,MOUNTPOINT | grep \" /$\" -A2 | grep disk | cut -d' ' -f1 | "
    "grep -o -E \"\\w+\"";

// The last path component of every path below the platform bus named `disk` that contains mmc.
std::string platform_search_command(std::string_view disk) {
  return "find /sys/devices/platform/ -name " + util::shell_quote(disk) +
         "| grep mmc| rev | cut -d'/' -f 1| rev";
}

// The root disk is an MMC disk of a platform controller.
bool root_on_platform_mmc() {
  util::Pipe roots = util::open_pipe(root_disks_command, "r");
  if (!roots) return false;
  util::LineReader lines(roots.get());
  std::string_view disk;
  while (lines.next(disk) && !disk.empty()) {
    std::string_view found;
    util::Pipe search = util::open_pipe(platform_search_command(disk), "r");
    if (!search) continue;
    util::LineReader search_lines(search.get());
    if (search_lines.next(found) && found == disk) return true;
  }
  return false;
}

}  // namespace

int devctl_hotplug_disk_unmounted() {
  util::Pipe list = util::open_pipe("lsblk -Po KNAME,HOTPLUG", "r");
  if (!list) {
    util::report(util::Kind::progress, "popen lsblk fail\n");
    return -1;
  }
  // Set once: a mount point seen on the first hot-plug device settles the answer for good.
  int found = 1;
  util::LineReader lines(list.get());
  std::string_view line;
  while (lines.next(line)) {
    if (!contains(line, "HOTPLUG=\"1\"")) continue;
    std::string kname;
    if (line.size() > 7) {
      std::string_view rest = std::string_view(line).substr(7);
      kname = rest.substr(0, std::min(rest.find('"'), kname_max));
    }
    util::Pipe mounts =
        util::open_pipe("lsblk -o MOUNTPOINT " + util::shell_quote("/dev/" + kname), "r");
    if (!mounts) {
      util::report(util::Kind::progress, "popen fail\n");
      return -1;
    }
    util::LineReader mount_lines(mounts.get());
    std::string_view mount;
    while (mount_lines.next(mount)) {
      // An unmounted device shows as an empty line.
      if (!contains(mount, "MOUNTPOINT") && !mount.empty()) found = 0;
    }
    mounts.reset();
    if (found == 1) return 1;
  }
  util::report(util::Kind::progress, "return: %d\n", found);
  return 0;
}

int devctl_usb_storage_reattach(Act act) {
  std::unique_ptr<UsbBus> bus = make_libusb_bus();
  return devctl_usb_storage_reattach(*bus, act);
}

int devctl_usb_storage_reattach(UsbBus& bus, Act act) {
  if (int rc = bus.init(); rc < 0) {
    util::report(util::Kind::error, "unable to initialize libusb: %i\n", rc);
    return -1;
  }
  std::vector<UsbDevice*> devices = bus.devices();
  if (devices.empty()) {
    util::report(util::Kind::error, "can't find usb list\n");
    return -1;
  }
  for (UsbDevice* device : devices) {
    // Starts at 0 for every device, so an unreadable configuration never inherits a class.
    UsbInterfaceClass klass;
    UsbDeviceDescriptor desc;
    if (device->descriptor(desc) < 0) {
      util::report(util::Kind::error, "can't find usb list information\n");
      return -1;
    }
    int error = 0;
    std::unique_ptr<UsbOpenDevice> open = device->open(error);
    if (!open) {
      util::report(util::Kind::error, "libusb_open failed, ret = %d\n", error);
      continue;
    }
    std::vector<UsbInterfaceClass> interfaces;
    for (int index = 0; index < desc.num_configurations; ++index) {
      if (!device->configuration(static_cast<uint8_t>(index), interfaces)) {
        util::report(util::Kind::error,
                     "Couldn't get configuration descriptor %d, some information will be missing\n",
                     index);
        continue;
      }
      // The last interface of the last readable configuration decides.
      if (!interfaces.empty()) klass = interfaces.back();
    }
    if (klass.interface_class == usb_class_mass_storage &&
        klass.interface_subclass != usb_subclass_atapi) {
      reattach_if_hotplug_unmounted(*open, desc, act);
    }
  }
  return 0;
}

int devctl_rebind_removable(const std::string& dir) {
  util::Dir d(::opendir(dir.c_str()));
  if (!d) return -1;
  while (const dirent* entry = ::readdir(d.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    if (contains(name, "sr")) {
      std::string cat_cmd = "cat " + util::shell_quote(dir + entry->d_name + "/removable");
      util::report(util::Kind::progress, "cat_cmd: %s\n", cat_cmd.c_str());
      std::fflush(stdout);
      util::Pipe cat = util::open_pipe(cat_cmd, "r");
      if (!cat) continue;
      char value[3] = {};
      size_t n = std::fread(value, 1, 2, cat.get());
      value[n] = '\0';
      util::report(util::Kind::progress, "buffer: %s\n", value);
      cat.reset();
      if (std::strtol(value, nullptr, 10) != 1) continue;
      std::string driver = dir + entry->d_name + "/device/driver";
      util::report(util::Kind::progress, "path: %s\n", driver.c_str());
      std::ignore = devctl_rebind_removable(driver);
    } else if (contains(name, ":") && entry->d_type == DT_LNK) {
      util::report(util::Kind::progress, "device: ptr->d_name: %s, strlen : %ld\n", entry->d_name,
                   static_cast<long>(strnlen(entry->d_name, 256)));
      std::string word = util::shell_quote(name);
      // Bind only after the unbind went through, so a failed unbind leaves the device alone.
      std::string rebind_cmd = "cd " + util::shell_quote(dir) + " && printf '%s\\n' " + word +
                               " > unbind && printf '%s\\n' " + word + " > bind";
      std::fflush(stdout);
      int status = std::system(rebind_cmd.c_str());
      util::report(util::Kind::progress, "rebind cmd: %s, ret: %d\n", rebind_cmd.c_str(), status);
    }
  }
  return 0;
}

int devctl_bind_unbind_mmc(int perm) {
  if (root_on_platform_mmc()) return -1;
  std::string command = std::string("ls ") + base::kMmcDevicesDir +
                        " | awk  -F\" \" '{system(\"echo \"$1\" > " + base::kMmcBlockDriverDir +
                        (perm == mmc_unbind ? "/unbind" : "/bind") + " 2>/dev/null\")}'";
  std::fflush(stdout);
  int status = std::system(command.c_str());
  util::report(util::Kind::progress, "devctl_bind_unbind_mmc perm:%d ret:%d", perm, status);
  return 0;
}

}  // namespace devctl
