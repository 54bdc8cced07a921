// The list of present devices that the kernel side of the security module publishes, one line
// per device, in /sys/kernel/security/halvo/device_info.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/paths.hpp"

namespace devctl {

struct devinfo_record {
  int32_t type;  // 1..9; stored as the device node's special_type
  uint32_t pid;
  uint32_t vid;
  int32_t aux;  // eighth field, kept as read
  char name[128];
  char qualifier[128];
  char serial[128];
  char dev_num[20];  // the device's name on the USB bus, such as 1-1.2
  char display[256];
};

// Reads every device line of `path` (lines whose type field is not a number of 1 or more are
// skipped) and builds each device's display name. Empty when there is no device line, when
// memory runs out, or when the file cannot be opened ("open device sysfile failed" is then
// printed).
std::vector<devinfo_record> devctl_xml_read_sys_devinfo(
    const std::string& path = base::kDeviceInfoPath);

}  // namespace devctl
