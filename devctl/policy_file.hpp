// The device-control policy file (base::kPolicyFilePath): its vocabulary (the class-name
// tables), the requests that edit it, and every operation that reads or changes it. All of them
// share one set of reading and writing rules: the file is parsed whole, only direct
// `devctl_node` children of the `devctl_root` element whose first attribute is `dev_class` take
// part, and a change is written back whole by replacing the file atomically.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"

namespace devctl {

// The `dev_class` attribute values; a request's `dev_class` indexes this table.
// clang-format off
inline constexpr std::array<std::string_view, 44> device_class_names = {
    "special",        "usb",          "serial",         "parallel",          "typec",
    "cdrom",          "printer",      "wireless",       "ethernet",          "bluetooth",
    "camera",         "scanner",      "audio",          "IEEE1394",          "pcmcia",
    "pcie",           "sata",         "ps2",            "vga",               "hdmi",
    "dp",             "infrared",     "modom",          "mmc",               "scsi_raid",
    "floopy_drive",   "video",        "digital_camera", "multi_serial_card", "wince",
    "printer_local",  "printer_net",  "file_sharing",   "battery_and_ups",   "biometric",
    "disk_drive",     "display_card", "hdc",            "keyboard",          "mouse",
    "storage_volume", "cd drive",     "volume_shadow",  "tape"};

// The `usb_class` attribute values below the class "usb"; index 0 means no USB class.
inline constexpr std::array<std::string_view, 22> usb_class_names = {
    "",            "usbharddrive", "usbcdrom",        "usbprinter", "usbcamera",
    "usbbluetooth", "storage",     "perinterface",    "audio",      "comm",
    "hid",         "physical",     "still_image",     "hub",        "cdc_data",
    "cscid",       "content_sec",  "misc",            "app_spec",   "vendor_spec",
    "personal_health", "diagnostic"};
// clang-format on

// Results of the policy operations besides 0 and -1.
inline constexpr int kPolicyUnchanged = 14;  // the stored values already equal the request
inline constexpr int kPolicyPresent = 15;    // an equal node is already there

// A node of the first layout: a device class, a USB class below "usb", or (class 0, "special")
// one device identified by pid, vid and serial.
struct devctl_perm_request {
  int32_t dev_class;  // index into device_class_names
  int32_t usb_class;  // index into usb_class_names, 0 for none
  uint32_t pid;
  uint32_t vid;
  int32_t perm;
  int32_t special_type;
  char serial[128];
  char display[256];
};

// A node of the second layout: a device is identified by its special number, pid and vid, and
// a plain "usb" class node may carry a port number.
struct devctl_sm_request {
  int32_t dev_class;
  int32_t usb_class;
  uint32_t pid;
  uint32_t vid;
  int32_t dev_special;
  int32_t port_num;  // negative for none
  int32_t perm;
};

// Every operation takes the policy file's path last; the programs use base::kPolicyFilePath.
// Messages go to standard error, prefixed with the operation's name. A change is saved by
// replacing the file atomically (owner, mode and attributes of a trusted file kept); a save
// that fails leaves the old file and gives -1. Before the first save over a file that did not
// parse cleanly (recovery reads it only up to the damage), its original is kept beside it as
// `<file>.damaged-<UTC time>`, the newest three of them, and the operation says so.

// Appends a node for `req`. 0 written; kPolicyPresent when an equal device or USB class node
// exists; -1 on a bad request, an unreadable file (a missing or empty one is then created with
// an empty root), a wrong root, an existing node of the class, or a USB class for a class
// other than "usb".
int devctl_xml_add_perm(const devctl_perm_request* req,
                        const std::string& path = base::kPolicyFilePath);

// After a failed read: when libxml2 found the file missing or empty, writes a policy file that
// holds only an empty root. Any other error (a malformed file) leaves the file alone.
void devctl_xml_create_default(const std::string& path = base::kPolicyFilePath);

// Reads the policy file and creates the default one when it is missing or empty, so that the
// next operation finds a file to work on.
void devctl_xml_ensure_policy_file(const std::string& path = base::kPolicyFilePath);

// Removes the first node that fits `req`. 0 removed; -1 otherwise.
int devctl_xml_remove_perm(const devctl_perm_request* req,
                           const std::string& path = base::kPolicyFilePath);

// Sets the perm (and for a device its display name) of the first node that fits `req`. 0
// written; kPolicyUnchanged when a device node already holds both; -1 otherwise.
int devctl_xml_update_perm(const devctl_perm_request* req,
                           const std::string& path = base::kPolicyFilePath);

// Removes every `devctl_node`; the wireless blacklist stays. 0 written; -1 otherwise.
int devctl_xml_clear_sm(const std::string& path = base::kPolicyFilePath);

// Adds `ssid` (cut to 127 characters) to the wireless blacklist. 0 written; -1 when it is
// listed already or on errors.
int devctl_xml_wireless_ctl_add(const char* ssid, const std::string& path = base::kPolicyFilePath);

// Removes `ssid` (cut to 127 characters) from the wireless blacklist. 0 written, also when
// there is no blacklist; -1 when the list does not hold it or on errors.
int devctl_xml_wireless_ctl_del(const char* ssid, const std::string& path = base::kPolicyFilePath);

// Second layout: adds a node for `req`, or sets the perm of the equal node. 0 written;
// kPolicyUnchanged when the stored perm equals the request; -1 otherwise.
int devctl_sm_xml_add_perm(const devctl_sm_request* req,
                           const std::string& path = base::kPolicyFilePath);

// Second layout: removes the first node that fits `req`. 0 removed; -1 otherwise.
int devctl_sm_xml_remove_perm(const devctl_sm_request* req,
                              const std::string& path = base::kPolicyFilePath);

// A device node of the first layout as it reads back.
struct DeviceNode {
  uint32_t pid = 0;
  uint32_t vid = 0;
  std::string serial;  // the device's own bytes, also of a serial stored escaped
  std::string display;
  std::string special_type;
  std::string perm;  // as stored: "1" allowed, "0" blocked
};

// The device nodes of the first layout whose pid and vid are decimal numbers, in document order.
// A missing policy file holds none; nullopt (with a message for a wrong root) when the file
// cannot be read.
std::optional<std::vector<DeviceNode>> devctl_xml_device_nodes(
    const std::string& path = base::kPolicyFilePath);

// True when `node` is the node of the device `pid`, `vid`, `serial`, by the rule with which the
// operations match a request to a device node (serial cut to 127 characters, letter case
// ignored).
bool devctl_device_node_matches(const DeviceNode& node, uint32_t pid, uint32_t vid,
                                std::string_view serial);

// The names of the wireless blacklist that devctl_xml_wireless_ctl_del works on, in order. A
// missing policy file or one without a list holds none; nullopt (with a message for a wrong
// root) when the file cannot be read.
std::optional<std::vector<std::string>> devctl_xml_wireless_list(
    const std::string& path = base::kPolicyFilePath);

// What an administrator is shown of a policy file: the nodes that take part in the policy, and
// whether the file parsed cleanly (a damaged file is read only up to the damage).
struct PolicySummary {
  size_t nodes = 0;
  bool damaged = false;
};

// The summary of the policy file whose bytes are `content`, read as the operations read it;
// nullopt when it holds no policy at all (no document, or a root other than `devctl_root`).
std::optional<PolicySummary> summarize_policy(std::string_view content);

// The names of the kept originals of the damaged policy file named `base` in the directory
// `dir`, oldest first.
std::vector<std::string> kept_damaged_originals(int dir, const std::string& base);

}  // namespace devctl
