// What both node layouts of the policy file share: the class nodes, the USB class nodes below
// "usb", the field widths, the checks of a request's indexes, and removing the first node that
// fits a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devctl/policy_file.hpp"
#include "devctl/policy_store.hpp"
#include "devctl/xml_text.hpp"

namespace devctl {

// Indexes into device_class_names with a meaning of their own.
enum DeviceClass : int32_t { kClassSpecial = 0, kClassUsb = 1 };

// Indexes into usb_class_names with a meaning of their own.
enum UsbClass : int32_t { kUsbNone = 0, kUsbHardDrive = 1, kUsbCdrom = 2 };

// Storage and optical drives remember the perm they had before a temporary change.
inline bool keeps_old_perm(int32_t usb_class) {
  return usb_class == kUsbHardDrive || usb_class == kUsbCdrom;
}

// Field widths of the stored numbers and texts, in characters.
inline constexpr size_t kIdWidth = 9, kSmallWidth = 2, kPermWidth = 1, kSerialWidth = 127,
                        kDisplayWidth = 255, kSsidWidth = 127;

// A `devctl_node` that takes part in the policy: `dev_class` is its first attribute and can be
// read.
struct PolicyNode {
  xmlNode* node;
  std::string dev_class;
};

std::vector<PolicyNode> policy_nodes(xmlNode* root);

// The `usb_class` attribute of a node's first child; nullopt when there is none.
std::optional<std::string> usb_class_of(xmlNode* node);

// A "usb" node fits a USB class request when its USB class is the requested one, or when it
// is a plain class node and no USB class was requested.
bool usb_class_fits(xmlNode* node, int32_t usb_class);

// Appends a `devctl_node` of `dev_class` to the root.
xmlNode* append_node(xmlNode* root, int32_t dev_class);

// Appends the `usb_node` of `usb_class` with its subtype and perm to `node`.
xmlNode* append_usb_node(xmlNode* node, int32_t usb_class, int32_t perm);

// The `perm` element below a node's first child when that child is the `usb_node` of
// `usb_class`. Null (with `result` 0, to save unchanged) when the node is not of that class or
// has no perm; null with `result` -1 when `usb_class` is not the first child's first attribute.
xmlNode* usb_perm_of(xmlNode* node, int32_t usb_class, int& result);

inline constexpr char kUsbTypeMessage[] = "%s: usb device type is not exist\n";
inline constexpr char kTypeMessage[] = "%s: device type is not exist\n";

// Checks the indexes of a request; the class message differs between operations.
bool request_in_range(int32_t dev_class, int32_t usb_class, const char* op,
                      const char* usb_message);

// Removes the first node of the request's class that fits it: a USB node by its USB class, a
// special node by `device_fits` (each layout matches devices its own way), any other at once.
template <typename Request, typename DeviceFits>
int remove_first_fitting(const Request* req, const std::string& path, const char* op,
                         DeviceFits device_fits) {
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kUsbTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy || policy->root->children == nullptr) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class != class_name) continue;
    bool fits = req->dev_class == kClassUsb       ? usb_class_fits(n.node, req->usb_class)
                : req->dev_class == kClassSpecial ? device_fits(n, *req)
                                                  : true;
    if (fits) {
      xml::remove_node(n.node);
      return save_result(*policy, path, op);
    }
  }
  return -1;
}

}  // namespace devctl
