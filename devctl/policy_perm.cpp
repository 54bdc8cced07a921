// The policy operations on nodes of the first layout, where a device is identified by pid, vid
// and serial.
#include <algorithm>
#include <cstdio>

#include "devctl/bounded_string.hpp"
#include "devctl/policy_file.hpp"
#include "devctl/policy_nodes.hpp"

namespace devctl {

using namespace xml;

namespace {

// The children of a device node of the first layout, in their order.
enum DeviceChild : size_t { kPid, kVid, kSerial, kDisplay, kSpecialType, kPerm, kDeviceChildren };

// A serial identifies its device, so unlike names it must not lose bytes: one that is not XML
// text is stored escaped (such bytes as \xHH, a backslash as \\) in a `dev_serial` marked
// escaped="1", and a serial that is XML text as it is, unmarked, so the two never meet.
struct StoredSerial {
  std::string text;
  bool escaped = false;
};

constexpr const char kEscapedAttr[] = "escaped";

StoredSerial stored_serial(const devctl_perm_request& req) {
  std::string_view raw = field_text(req.serial, sizeof req.serial);
  raw = raw.substr(0, std::min(raw.size(), kSerialWidth));
  bool is_text = true;
  StoredSerial escaped{{}, true};
  split_xml_text(
      raw,
      [&](std::string_view t) {
        for (char ch : t) {
          if (ch == '\\') escaped.text += '\\';
          escaped.text += ch;
        }
      },
      [&](unsigned char byte) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        escaped.text += hex;
        is_text = false;
      });
  return is_text ? StoredSerial{std::string(raw)} : escaped;
}

StoredSerial serial_of(xmlNode* node) {
  bool escaped = node != nullptr && node->type == XML_ELEMENT_NODE &&
                 take(xmlGetProp(node, x(kEscapedAttr))) == "1";
  return {text_of(node), escaped};
}

void add_serial_child(xmlNode* parent, const StoredSerial& serial) {
  xmlNode* node = add_text_child(parent, "dev_serial", serial.text);
  if (serial.escaped) xmlNewProp(node, x(kEscapedAttr), x("1"));
}

// A device node of the first layout holds pid, vid and serial as its first three children.
bool device_matches(const PolicyNode& n, const devctl_perm_request& req) {
  if (n.dev_class != device_class_names[kClassSpecial] || child_count(n.node) <= kSerial)
    return false;
  StoredSerial serial = stored_serial(req);
  StoredSerial stored = serial_of(nth_child(n.node, kSerial));
  return iequal(text_of(nth_child(n.node, kPid)), render_u(req.pid, kIdWidth)) &&
         iequal(text_of(nth_child(n.node, kVid)), render_u(req.vid, kIdWidth)) &&
         stored.escaped == serial.escaped && iequal(stored.text, serial.text);
}

}  // namespace

int devctl_xml_add_perm(const devctl_perm_request* req, const std::string& path) {
  constexpr const char* op = "devctl_xml_add_perm";
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kUsbTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::create_default);
  if (!policy) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class == class_name && req->dev_class >= kClassUsb) {
      // Only "usb" may hold several nodes, one per USB class.
      if (req->dev_class != kClassUsb) return -1;
      std::optional<std::string> node_class = usb_class_of(n.node);
      if (!node_class) {
        if (req->usb_class == kUsbNone) return -1;
        continue;
      }
      if (*node_class == usb_class_names[req->usb_class]) return kPolicyPresent;
      continue;
    }
    if (device_matches(n, *req)) return kPolicyPresent;
  }

  if (req->usb_class > kUsbNone && req->dev_class != kClassUsb) return -1;
  xmlNode* node = append_node(policy->root, req->dev_class);
  if (req->usb_class > kUsbNone) {
    xmlNode* usb = append_usb_node(node, req->usb_class, req->perm);
    if (keeps_old_perm(req->usb_class)) add_text_child(usb, "oldperm", "1");
  } else if (req->dev_class >= kClassUsb) {
    add_text_child(node, "type", render_d(req->dev_class, kSmallWidth));
    add_text_child(node, "perm", render_d(req->perm, kPermWidth));
  } else {
    add_text_child(node, "dev_pid", render_u(req->pid, kIdWidth));
    add_text_child(node, "dev_vid", render_u(req->vid, kIdWidth));
    add_serial_child(node, stored_serial(*req));
    add_text_child(node, "dev_display",
                   request_text(field_text(req->display, sizeof req->display), kDisplayWidth));
    add_text_child(node, "special_type", render_d(req->special_type, kSmallWidth));
    add_text_child(node, "perm", render_d(req->perm, kPermWidth));
  }
  return save_result(*policy, path, op);
}

int devctl_xml_remove_perm(const devctl_perm_request* req, const std::string& path) {
  return remove_first_fitting(req, path, "devctl_xml_remove_perm", device_matches);
}

int devctl_xml_update_perm(const devctl_perm_request* req, const std::string& path) {
  constexpr const char* op = "devctl_xml_update_perm";
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  xmlNode* target = nullptr;
  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class == device_class_names[kClassSpecial]) {
      if (device_matches(n, *req)) {
        target = n.node;
        break;
      }
      continue;
    }
    if (n.dev_class == class_name &&
        (req->dev_class != kClassUsb || usb_class_fits(n.node, req->usb_class))) {
      target = n.node;
      break;
    }
  }
  if (target == nullptr) return -1;
  std::string perm = render_d(req->perm, kPermWidth);

  if (req->usb_class > kUsbNone) {
    if (req->dev_class != kClassUsb) return -1;
    int result = 0;
    xmlNode* perm_node = usb_perm_of(target, req->usb_class, result);
    if (result != 0) return result;
    if (perm_node != nullptr) {
      xmlNode* next = perm_node->next;
      if (keeps_old_perm(req->usb_class) && named(next, "oldperm")) {
        set_text(next, text_of(perm_node));
      }
      set_text(perm_node, perm);
    }
    return save_result(*policy, path, op);
  }
  if (req->dev_class >= kClassUsb) {
    if (xmlNode* perm_node = first_child_named(target, "perm")) set_text(perm_node, perm);
    return save_result(*policy, path, op);
  }
  if (child_count(target) < kDeviceChildren) return -1;
  xmlNode* display_node = nth_child(target, kDisplay);
  xmlNode* perm_node = nth_child(target, kPerm);
  std::string display = request_text(field_text(req->display, sizeof req->display), kDisplayWidth);
  if (text_of(display_node) == display && text_of(perm_node) == perm) return kPolicyUnchanged;
  if (!display.empty()) set_text(display_node, display);
  set_text(perm_node, perm);
  return save_result(*policy, path, op);
}

}  // namespace devctl
