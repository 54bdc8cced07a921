// What the device commands share: reading the DEVICE operand, and finding the one device it
// names among the devices present and the device nodes of the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devctl/bounded_string.hpp"
#include "devctl/device_info.hpp"
#include "devctl/policy_file.hpp"

namespace ctl {

// DEVICE: `pid:vid[:serial]` with the ids in hexadecimal (1 to 4 digits, as the kernel's device
// list gives them), or a USB port such as 1-2 or 1-1.4 (or a root hub, usb1).
struct DeviceSelector {
  std::string port;  // set for a port
  uint32_t pid = 0;
  uint32_t vid = 0;
  std::optional<std::string> serial;
};

// Nullopt for a text that is neither form.
std::optional<DeviceSelector> parse_device(std::string_view text);

// One device: present, in the policy, or both.
struct DeviceEntry {
  uint32_t pid = 0;
  uint32_t vid = 0;
  std::string serial;
  std::optional<devctl::devinfo_record> present;
  std::optional<devctl::DeviceNode> node;
};

// The devices present, each with its policy node, then (when `with_absent`) the policy's device
// nodes of devices that are not present. Nullopt, after a message, when the policy cannot be
// read.
std::optional<std::vector<DeviceEntry>> device_entries(bool with_absent);

// The one device that `text` (parsed as `selector`) names. Nullopt, after a message on standard
// error, when none or several do.
std::optional<DeviceEntry> select_device(std::string_view text, const DeviceSelector& selector);

// The one device that the command's single operand names. Nullopt with `status` set when there
// is none: a usage error for a missing or unreadable operand, kExitFailed (after a message) when
// no device or several fit.
std::optional<DeviceEntry> operand_device(const std::vector<std::string>& operands, int& status);

// A request of the policy or of the module for `device` with `perm`.
template <typename Request>
Request device_request(const DeviceEntry& device, int perm) {
  return devctl::device_request<Request>(device.pid, device.vid, device.serial, perm);
}

// How a device is named in messages: its ids, its serial and, when present, its port:
// "001f:00ab SN01 at 1-1".
std::string describe(const DeviceEntry& device);

}  // namespace ctl
