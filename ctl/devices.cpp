// halvoctl devices: the USB devices present, as the kernel's device list gives them, each with
// what the policy says of it.
#include <cstdio>
#include <string>

#include "base/paths.hpp"
#include "ctl/device_select.hpp"
#include "ctl/subcommands.hpp"
#include "devctl/bounded_string.hpp"

namespace ctl {
namespace {

// What the policy says of a device: allowed (perm 1), blocked (perm 0), another stored perm,
// or nothing.
std::string policy_word(const DeviceEntry& e) {
  if (!e.node) return "none";
  // The perm is text and is compared as such: "01" is neither case and shows as perm=01.
  if (e.node->perm == "1") return "allowed";
  if (e.node->perm == "0") return "blocked";
  return "perm=" + e.node->perm;
}

std::string id_text(uint32_t id) {
  // Pads to four digits, so 0x1f becomes "001f"; a larger id is not cut, and eight digits still
  // fit the buffer.
  char text[16];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

}  // namespace

int devices(const Options& opts) {
  if (!opts.paths.empty()) return usage_error();
  // Leaving absent devices out is what lets both loops below dereference e.present unchecked: each
  // entry then comes from a device record.
  std::optional<std::vector<DeviceEntry>> entries = device_entries(/*with_absent=*/false);
  if (!entries) return kExitCannot;

  if (opts.json) {
    Json json(stdout);
    json.begin_object().key("devices").begin_array();
    for (const DeviceEntry& e : *entries) {
      const devctl::devinfo_record& dev = *e.present;
      json.begin_object();
      json.key("port").string(devctl::field_text(dev.dev_num, sizeof dev.dev_num));
      json.key("pid").string(id_text(e.pid));
      json.key("vid").string(id_text(e.vid));
      json.key("serial").string(e.serial);
      json.key("type").number(dev.type);
      json.key("display").string(devctl::field_text(dev.display, sizeof dev.display));
      json.key("policy").string(policy_word(e));
      // Null tells a device without a node from one whose node has an empty display.
      json.key("policy_display");
      if (e.node) {
        json.string(e.node->display);
      } else {
        json.null();
      }
      json.end_object();
    }
    json.end_array().end_object().finish();
    return kExitOk;
  }

  // Applies to the table only: with --json an empty list has already been printed as an empty
  // array.
  if (entries->empty()) {
    std::printf("no USB devices are listed in %s\n", base::kDeviceInfoPath);
    return kExitOk;
  }
  // These widths must stay equal to those of the row format below. They are minimums: "001f:00ab"
  // fills the 9 of PID:VID exactly, and a serial over 20 characters pushes its name to the right.
  std::printf("%-10s %-9s %-8s %-4s %-20s %s\n", "PORT", "PID:VID", "POLICY", "TYPE", "SERIAL",
              "NAME");
  for (const DeviceEntry& e : *entries) {
    const devctl::devinfo_record& dev = *e.present;
    std::string ids = id_text(e.pid) + ":" + id_text(e.vid);
    // The temporary strings live until the end of this call, so their c_str pointers stay valid
    // while it prints.
    std::printf("%-10s %-9s %-8s %-4d %-20s %s\n",
                printable(devctl::field_text(dev.dev_num, sizeof dev.dev_num)).c_str(), ids.c_str(),
                policy_word(e).c_str(), dev.type, printable(e.serial).c_str(),
                printable(devctl::field_text(dev.display, sizeof dev.display)).c_str());
  }
  return kExitOk;
}

}  // namespace ctl
