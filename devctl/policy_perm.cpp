// The policy operations on nodes of the first layout, where a device is identified by pid, vid
// and serial.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

// How the serial `raw` is stored: its first kSerialWidth bytes, escaped when they are no XML
// text.
StoredSerial stored_serial(std::string_view raw) {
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

StoredSerial stored_serial(const devctl_perm_request& req) {
  return stored_serial(field_text(req.serial, sizeof req.serial));
}

StoredSerial serial_of(xmlNode* node) {
  bool escaped = node != nullptr && node->type == XML_ELEMENT_NODE &&
                 take(xmlGetProp(node, x(kEscapedAttr))) == "1";
  return {text_of(node), escaped};
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The serial bytes that `stored` was written for. What is no escape the writer makes (a damaged
// or hand-edited file) stands for its own text.
std::string raw_serial(const StoredSerial& stored) {
  if (!stored.escaped) return stored.text;
  std::string raw;
  const std::string& t = stored.text;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
      raw += '\\';
      ++i;
      continue;
    }
    if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] == 'x') {
      int high = hex_value(t[i + 2]), low = hex_value(t[i + 3]);
      if (high >= 0 && low >= 0) {
        raw += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    raw += t[i];
  }
  return raw;
}

// A stored decimal id as the operations write it; nullopt for any other text, which no request
// matches.
std::optional<uint32_t> stored_id(const std::string& text) {
  if (text.empty() || text.size() > kIdWidth || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  uint32_t value = static_cast<uint32_t>(std::stoul(text));
  if (render_u(value, kIdWidth) != text) return std::nullopt;
  return value;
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
  // As the writer would store the node's serial: a damaged escape is the text it reads as, the
  // same device that devctl_xml_device_nodes gives.
  StoredSerial stored = stored_serial(raw_serial(serial_of(nth_child(n.node, kSerial))));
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

std::optional<std::vector<DeviceNode>> devctl_xml_device_nodes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<DeviceNode>{};
  std::optional<Policy> policy = open_policy(path, "devctl_xml_device_nodes", IfUnreadable::fail);
  if (!policy) return std::nullopt;
  std::vector<DeviceNode> nodes;
  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class != device_class_names[kClassSpecial] || child_count(n.node) <= kSerial)
      continue;
    std::optional<uint32_t> pid = stored_id(text_of(nth_child(n.node, kPid)));
    std::optional<uint32_t> vid = stored_id(text_of(nth_child(n.node, kVid)));
    if (!pid || !vid) continue;
    DeviceNode node{*pid, *vid, raw_serial(serial_of(nth_child(n.node, kSerial))), {}, {}, {}};
    node.display = text_of(nth_child(n.node, kDisplay));
    node.special_type = text_of(nth_child(n.node, kSpecialType));
    node.perm = text_of(nth_child(n.node, kPerm));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

bool devctl_device_node_matches(const DeviceNode& node, uint32_t pid, uint32_t vid,
                                std::string_view serial) {
  if (node.pid != pid || node.vid != vid) return false;
  devctl_perm_request a{}, b{};
  copy_bounded(a.serial, sizeof a.serial, node.serial);
  copy_bounded(b.serial, sizeof b.serial, serial);
  StoredSerial stored = stored_serial(a), wanted = stored_serial(b);
  return stored.escaped == wanted.escaped && iequal(stored.text, wanted.text);
}

}  // namespace devctl
