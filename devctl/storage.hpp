// Taking storage devices that are present through their drivers again: USB mass storage while
// a hot-plug disk is not mounted, removable optical drives, and MMC devices.
#pragma once

#include <string>

#include "devctl/usb_bus.hpp"

namespace devctl {

// 1 when the first hot-plug block device that lsblk lists has no mount point (neither it nor a
// partition of it), 0 when there is none or it is mounted, -1 when lsblk cannot be started.
int devctl_hotplug_disk_unmounted();

// For every USB mass-storage device that is not an optical drive, while
// devctl_hotplug_disk_unmounted() reports 1, detaches the kernel driver from interface 0 and
// attaches it again. 0 after a complete pass; -1 when the library cannot start, no device is
// listed, or a device descriptor cannot be read.
// With `act` dry_run nothing is detached or attached: each device that would be is printed
// ("would detach and attach ...") on standard output instead.
enum class Act { run, dry_run };
int devctl_usb_storage_reattach(Act act = Act::run);
int devctl_usb_storage_reattach(UsbBus& bus, Act act = Act::run);

// Rebinds, in `dir` (a block class directory ending in a slash, such as /sys/block/), the driver
// of every removable "sr" device: every device bound to that driver is unbound and bound again.
// 0, or -1 when `dir` cannot be opened.
int devctl_rebind_removable(const std::string& dir);

inline constexpr int mmc_unbind = 2;
// Unbinds every MMC device from the mmcblk driver (`perm` mmc_unbind) or binds them all (any
// other `perm`). -1 with nothing done when the root file system's disk is an MMC disk of a
// platform controller; 0 otherwise.
int devctl_bind_unbind_mmc(int perm);

}  // namespace devctl
