/*
 * Turns the text a user gives for a device into one entry that joins the device as present with
 * its policy node. operand_device drives the path: parse_device checks the form of the text, then
 * select_device gathers candidates through device_entries and insists on a single match. Matching
 * by serial goes through devctl_device_node_matches at each step, so the choice made here agrees
 * with the policy's own rule. A malformed operand ends in usage_error, while a failed search has
 * already printed its reason when the status is set.
 */
#include "ctl/device_select.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/paths.hpp"
#include "ctl/output.hpp"
#include "devctl/bounded_string.hpp"
#include "devctl/usb_bind.hpp"

namespace ctl {
namespace {

using devctl::DeviceNode;
using devctl::devinfo_record;

// Fields of a present device, which may lack their terminating NUL.
std::string serial_of(const devinfo_record& dev) {
  return std::string(devctl::field_text(dev.serial, sizeof dev.serial));
}
std::string port_of(const devinfo_record& dev) {
  return std::string(devctl::field_text(dev.dev_num, sizeof dev.dev_num));
}

std::optional<uint32_t> parse_id(std::string_view text) {
  // These checks come before strtoul, which would itself accept a sign, leading blanks or a 0x
  // prefix. Four digits also cap the id at 0xffff; "1f" gives 31.
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::nullopt;
  // strtoul needs a terminating NUL, which a view does not promise, hence the copy.
  return static_cast<uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 16));
}

bool digits(std::string_view text) {
  // Empty text is refused, and that is what makes valid_port turn down "usb", "1-" and "1-1..4".
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A USB device name on the bus: usbN for a root hub, or bus-port with .port for each hub below.
bool valid_port(std::string_view text) {
  if (text.starts_with("usb")) return digits(text.substr(3));
  size_t dash = text.find('-');
  if (dash == std::string_view::npos || !digits(text.substr(0, dash))) return false;
  std::string_view ports = text.substr(dash + 1);
  for (;;) {
    size_t dot = ports.find('.');
    // Tested before the exit below so that the last number is covered too: "1-1.4" tests "1",
    // drops "1.", then tests "4" and ends.
    if (!digits(ports.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    ports.remove_prefix(dot + 1);
  }
}

// The selector as a node: the policy's own rule decides whether a device is the one meant.
bool selects(const DeviceSelector& s, uint32_t pid, uint32_t vid, const std::string& serial) {
  // Without a serial the ids alone decide, so several units of one model can fit; select_device
  // then refuses to choose.
  if (!s.serial) return s.pid == pid && s.vid == vid;
  return devctl::devctl_device_node_matches(DeviceNode{s.pid, s.vid, *s.serial, {}, {}, {}}, pid,
                                            vid, serial);
}

std::string hex_ids(uint32_t pid, uint32_t vid) {
  // Two ids of up to eight digits, the colon and the NUL need 18 bytes at most.
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04x:%04x", pid, vid);
  return ids;
}

}  // namespace

std::optional<DeviceSelector> parse_device(std::string_view text) {
  DeviceSelector s;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    // A text without a colon can only be a port, and it must leave room for a NUL in the record's
    // dev_num.
    if (!valid_port(text) || text.size() >= sizeof devinfo_record{}.dev_num ||
        !devctl::usb_dev_num_allowed(text))
      return std::nullopt;
    s.port = text;
    return s;
  }
  size_t second = text.find(':', colon + 1);
  std::optional<uint32_t> pid = parse_id(text.substr(0, colon));
  // With "1f:ab:SN01" colon is 2 and second is 5, so 2 characters are taken, "ab"; without a
  // second colon, npos takes the rest.
  std::optional<uint32_t> vid = parse_id(
      text.substr(colon + 1, second == std::string_view::npos ? second : second - colon - 1));
  if (!pid || !vid) return std::nullopt;
  s.pid = *pid;
  s.vid = *vid;
  if (second != std::string_view::npos) {
    // Further colons belong to the serial, so "1f:ab:S:1" names the serial "S:1".
    std::string_view serial = text.substr(second + 1);
    // Serials are stored and compared as their first 127 bytes; a longer one names no device.
    if (serial.empty() || serial.size() > 127) return std::nullopt;
    s.serial = serial;
  }
  return s;
}

std::optional<std::vector<DeviceEntry>> device_entries(bool with_absent) {
  std::optional<std::vector<DeviceNode>> nodes = devctl::devctl_xml_device_nodes();
  if (!nodes) {
    std::fprintf(stderr, "halvoctl: cannot read the device policy %s\n", base::kPolicyFilePath);
    return std::nullopt;
  }
  std::vector<DeviceEntry> entries;
  // Marks by index the nodes that some present device took, so that the second pass considers just
  // the others.
  std::vector<bool> joined(nodes->size(), false);
  for (const devinfo_record& dev : devctl::devctl_xml_read_sys_devinfo()) {
    DeviceEntry e{dev.pid, dev.vid, serial_of(dev), dev, std::nullopt};
    // The first node that fits is the one the policy operations change.
    for (size_t i = 0; i < nodes->size() && !e.node; ++i) {
      if (devctl::devctl_device_node_matches((*nodes)[i], e.pid, e.vid, e.serial)) {
        e.node = (*nodes)[i];
        joined[i] = true;
      }
    }
    entries.push_back(std::move(e));
  }
  if (!with_absent) return entries;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const DeviceNode& n = (*nodes)[i];
    if (joined[i]) continue;
    // A later node equal to an earlier one is never reached by the operations.
    bool shadowed = false;
    // entries grows during the outer loop, so nodes added there are compared too: of two equal
    // absent nodes only the first is listed.
    for (const DeviceEntry& e : entries) {
      shadowed = shadowed ||
                 (e.node && devctl::devctl_device_node_matches(*e.node, n.pid, n.vid, n.serial));
    }
    if (!shadowed) entries.push_back({n.pid, n.vid, n.serial, std::nullopt, n});
  }
  return entries;
}

std::optional<DeviceEntry> select_device(std::string_view text, const DeviceSelector& selector) {
  std::optional<std::vector<DeviceEntry>> entries = device_entries(/*with_absent=*/true);
  if (!entries) return std::nullopt;
  std::vector<DeviceEntry> found;
  for (DeviceEntry& e : *entries) {
    // A port can only fit a present device; an entry that comes from the policy alone has no port
    // to compare.
    bool fits = selector.port.empty() ? selects(selector, e.pid, e.vid, e.serial)
                                      : e.present && port_of(*e.present) == selector.port;
    // Two units of one model that report the same serial are one device to the policy.
    bool same = false;
    for (const DeviceEntry& f : found) {
      same = same || devctl::devctl_device_node_matches(
                         DeviceNode{f.pid, f.vid, f.serial, {}, {}, {}}, e.pid, e.vid, e.serial);
    }
    // The entry is moved out only after both tests have read it, and the loop does not come back
    // to it.
    if (fits && !same) found.push_back(std::move(e));
  }
  std::string name = printable(text);
  if (found.empty()) {
    std::fprintf(stderr,
                 "halvoctl: no device matches %s: none is present and the policy has none\n",
                 name.c_str());
    return std::nullopt;
  }
  if (found.size() > 1) {
    std::string list;
    for (const DeviceEntry& e : found) {
      if (!list.empty()) list += ", ";
      list += describe(e);
    }
    std::fprintf(stderr, "halvoctl: %s matches %zu devices (%s); name one by pid:vid:serial\n",
                 name.c_str(), found.size(), list.c_str());
    return std::nullopt;
  }
  // front() is a reference into a local vector, so the move has to be explicit to avoid copying
  // the entry.
  return std::move(found.front());
}

std::optional<DeviceEntry> operand_device(const std::vector<std::string>& operands, int& status) {
  std::optional<DeviceSelector> selector;
  // No operand, or more than one, leaves the selector empty and so ends in the same usage error as
  // a text that does not parse.
  if (operands.size() == 1) selector = parse_device(operands[0]);
  if (!selector) {
    status = usage_error();
    return std::nullopt;
  }
  std::optional<DeviceEntry> device = select_device(operands[0], *selector);
  // status is written on failure only; on success the caller's initial value stands.
  if (!device) status = kExitFailed;
  return device;
}

std::string describe(const DeviceEntry& device) {
  std::string out = hex_ids(device.pid, device.vid);
  out += ' ';
  out += printable(device.serial);
  if (device.present) {
    out += " at ";
    out += printable(port_of(*device.present));
  }
  return out;
}

}  // namespace ctl
