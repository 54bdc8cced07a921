// The policy operations on nodes of the second layout, where a device is identified by its
// special number, pid and vid, and a plain "usb" node may carry a port number.
#include "devctl/policy_file.hpp"
#include "devctl/policy_nodes.hpp"

namespace devctl {

using namespace xml;

namespace {

// The children of a device node of the second layout, in their order.
enum SmDeviceChild : size_t { kSmSpecial, kSmPid, kSmVid, kSmPerm, kSmDeviceChildren };
// The children of a plain "usb" class node of the second layout.
enum SmUsbChild : size_t { kSmType, kSmPortNum };

// A device node of the second layout holds the special number, pid and vid first.
bool sm_device_matches(const PolicyNode& n, const devctl_sm_request& req) {
  // Children are compared by position, not by name, so the node needs at least three of them.
  if (n.dev_class != device_class_names[kClassSpecial] || child_count(n.node) <= kSmVid)
    return false;
  // The request's numbers are rendered with the widths used when a node is appended, so both sides
  // have the same form.
  return iequal(text_of(nth_child(n.node, kSmPid)), render_u(req.pid, kIdWidth)) &&
         iequal(text_of(nth_child(n.node, kSmVid)), render_u(req.vid, kIdWidth)) &&
         iequal(text_of(nth_child(n.node, kSmSpecial)), render_d(req.dev_special, kSmallWidth));
}

}  // namespace

int devctl_xml_clear_sm(const std::string& path) {
  constexpr const char* op = "devctl_xml_clear_sm";
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy) return -1;
  // policy_nodes has returned its whole list before the first removal, so taking nodes out of the
  // tree does not disturb the loop.
  for (const PolicyNode& n : policy_nodes(policy->root)) remove_node(n.node);
  return save_result(*policy, path, op);
}

int devctl_sm_xml_add_perm(const devctl_sm_request* req, const std::string& path) {
  constexpr const char* op = "devctl_sm_xml_add_perm";
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kUsbTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::create_default);
  if (!policy) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  xmlNode* target = nullptr;
  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class == class_name && req->dev_class >= kClassUsb) {
      bool fits = true;
      if (req->dev_class == kClassUsb) {
        std::optional<std::string> node_class = usb_class_of(n.node);
        // A node with a USB class is compared by that name alone. A plain node needs a request
        // without a USB class whose port equals the second child: port 3 fits a stored "3", a
        // negative port fits no plain node.
        fits = node_class ? *node_class == usb_class_names[req->usb_class]
                          : req->usb_class == kUsbNone && req->port_num >= 0 &&
                                text_of(nth_child(n.node, kSmPortNum)) ==
                                    render_d(req->port_num, kSmallWidth);
      }
      if (fits) {
        target = n.node;
        break;
      }
      continue;
    }
    if (sm_device_matches(n, *req)) {
      target = n.node;
      break;
    }
  }
  std::string perm = render_d(req->perm, kPermWidth);

  if (target == nullptr) {
    // A USB class is stored only below "usb": usb_class 3 with dev_class 6 ("printer") ends here,
    // before the tree is touched.
    if (req->usb_class > kUsbNone && req->dev_class != kClassUsb) return -1;
    xmlNode* node = append_node(policy->root, req->dev_class);
    if (req->usb_class > kUsbNone) {
      // Unlike the first layout, this one adds no oldperm, not even for drives.
      append_usb_node(node, req->usb_class, req->perm);
    } else if (req->dev_class >= kClassUsb) {
      add_text_child(node, "type", render_d(req->dev_class, kSmallWidth));
      // The port goes between type and perm because the search above reads it as the second child.
      if (req->dev_class == kClassUsb && req->port_num >= 0) {
        add_text_child(node, "port_num", render_d(req->port_num, kSmallWidth));
      }
      add_text_child(node, "perm", perm);
    } else {
      // The order is that of SmDeviceChild; matching and the perm update below read these children
      // by position.
      add_text_child(node, "dev_special", render_d(req->dev_special, kSmallWidth));
      add_text_child(node, "dev_pid", render_u(req->pid, kIdWidth));
      add_text_child(node, "dev_vid", render_u(req->vid, kIdWidth));
      add_text_child(node, "perm", perm);
    }
    return save_result(*policy, path, op);
  }

  xmlNode* perm_node = nullptr;
  if (req->usb_class > kUsbNone) {
    if (req->dev_class != kClassUsb) return -1;
    int result = 0;
    perm_node = usb_perm_of(target, req->usb_class, result);
    if (result != 0) return result;
  } else if (req->dev_class >= kClassUsb) {
    perm_node = first_child_named(target, "perm");
  } else {
    // The search is content with three children, but the perm is the fourth; a shorter node gives
    // -1 and nothing is saved.
    if (child_count(target) < kSmDeviceChildren) return -1;
    perm_node = nth_child(target, kSmPerm);
  }
  // A node without a perm element gets none added; the document is saved as it was read.
  if (perm_node == nullptr) return save_result(*policy, path, op);
  // Compared before the save, so an equal perm does not replace the file.
  if (text_of(perm_node) == perm) return kPolicyUnchanged;
  set_text(perm_node, perm);
  return save_result(*policy, path, op);
}

// sm_device_matches decides for device nodes only; a "usb" node is chosen by usb_class_fits, where
// port_num plays no part.
int devctl_sm_xml_remove_perm(const devctl_sm_request* req, const std::string& path) {
  return remove_first_fitting(req, path, "devctl_sm_xml_remove_perm", sm_device_matches);
}

}  // namespace devctl
