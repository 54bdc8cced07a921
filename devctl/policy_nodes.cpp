/*
 * Finds, reads and appends the XML nodes that both layouts of the policy file are made of. An
 * operation lists the nodes with policy_nodes, compares class and USB class, and then edits the
 * chosen node or appends a new one. The functions work on the caller's document in memory, so
 * nothing reaches the file until the caller saves. Index arguments go straight into the name
 * tables, so request_in_range has to pass first.
 */
#include "devctl/policy_nodes.hpp"

#include <cstdio>

#include "util/report.hpp"

namespace devctl {

using namespace xml;

namespace {

bool class_in_range(int32_t dev_class) {
  return dev_class >= 0 && dev_class < static_cast<int32_t>(device_class_names.size());
}
bool usb_class_in_range(int32_t usb_class) {
  return usb_class >= 0 && usb_class < static_cast<int32_t>(usb_class_names.size());
}

}  // namespace

std::vector<PolicyNode> policy_nodes(xmlNode* root) {
  // The nodes are collected before the caller acts, so it can remove one from the tree while going
  // through the result.
  std::vector<PolicyNode> nodes;
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (!named(child, "devctl_node")) continue;
    const xmlAttr* first = child->properties;
    if (first == nullptr || xmlStrcmp(first->name, x("dev_class")) != 0) continue;
    std::optional<std::string> value = take(xmlNodeListGetString(child->doc, first->children, 1));
    if (!value) continue;
    nodes.push_back({child, std::move(*value)});
  }
  return nodes;
}

std::optional<std::string> usb_class_of(xmlNode* node) {
  xmlNode* first = node->children;
  // A first child that is text, such as indentation, makes the node read as one without a USB
  // class.
  if (first == nullptr || first->type != XML_ELEMENT_NODE) return std::nullopt;
  return take(xmlGetProp(first, x("usb_class")));
}

bool usb_class_fits(xmlNode* node, int32_t usb_class) {
  std::optional<std::string> node_class = usb_class_of(node);
  if (!node_class) return usb_class == kUsbNone;
  return *node_class == usb_class_names[usb_class];
}

xmlNode* append_node(xmlNode* root, int32_t dev_class) {
  xmlNode* node = xmlNewChild(root, nullptr, x("devctl_node"), nullptr);
  xmlNewProp(node, x("dev_class"), x(std::string(device_class_names[dev_class]).c_str()));
  return node;
}

xmlNode* append_usb_node(xmlNode* node, int32_t usb_class, int32_t perm) {
  xmlNode* usb = xmlNewChild(node, nullptr, x("usb_node"), nullptr);
  xmlNewProp(usb, x("usb_class"), x(std::string(usb_class_names[usb_class]).c_str()));
  // The index is stored beside the name, for example 3 for "usbprinter"; the largest, 21, fits two
  // characters.
  add_text_child(usb, "subtype", render_d(usb_class, kSmallWidth));
  add_text_child(usb, "perm", render_d(perm, kPermWidth));
  return usb;
}

xmlNode* usb_perm_of(xmlNode* node, int32_t usb_class, int& result) {
  result = 0;
  xmlNode* first = node->children;
  if (first == nullptr || first->type != XML_ELEMENT_NODE) return nullptr;
  xmlAttr* attr = xmlHasProp(first, x("usb_class"));
  if (attr == nullptr) return nullptr;
  std::optional<std::string> value;
  // usb_class_of accepts the attribute in any position, so a node that fitted there can still end
  // here with -1.
  if (first->properties == attr) value = take(xmlNodeListGetString(first->doc, attr->children, 1));
  if (!value) {
    result = -1;
    return nullptr;
  }
  if (*value != usb_class_names[usb_class]) return nullptr;
  return first_child_named(first, "perm");
}

bool request_in_range(int32_t dev_class, int32_t usb_class, const char* op,
                      const char* usb_message) {
  if (!class_in_range(dev_class)) {
    util::report(util::Kind::error, kTypeMessage, op);
    return false;
  }
  if (!usb_class_in_range(usb_class)) {
    util::report(util::Kind::error, usb_message, op);
    return false;
  }
  return true;
}

}  // namespace devctl
