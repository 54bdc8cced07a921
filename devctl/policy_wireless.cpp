// The wireless blacklist of the policy file: a `wireless` element holding a `blacklist` of
// `ssid` entries.
#include <sys/stat.h>

#include <cerrno>

#include "devctl/policy_file.hpp"
#include "devctl/policy_nodes.hpp"
#include "util/report.hpp"

namespace devctl {

using namespace xml;

namespace {

// The list that names are deleted from: the `blacklist` that is the first child of the first
// `wireless` element that has one.
xmlNode* blacklist_of(xmlNode* root) {
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (named(child, "wireless") && named(child->children, "blacklist")) return child->children;
  }
  return nullptr;
}

}  // namespace

// Returns 0 once the entry is saved, and -1 for a null `ssid`, a policy that cannot be opened, a
// name already listed or a failed save. Unlike deletion, it asks for a default policy when the
// file is unreadable.
int devctl_xml_wireless_ctl_add(const char* ssid, const std::string& path) {
  constexpr const char* op = "devctl_xml_wireless_ctl_add";
  if (ssid == nullptr) return -1;
  std::string name = request_text(ssid, kSsidWidth);
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::create_default);
  if (!policy) return -1;

  xmlNode* wireless = first_child_named(policy->root, "wireless");
  if (wireless == nullptr) {
    wireless = xmlNewChild(policy->root, nullptr, x("wireless"), nullptr);
    // The list goes in as the first child of the new element, the only position where blacklist_of
    // looks for it.
    xmlNode* list = xmlNewChild(wireless, nullptr, x("blacklist"), nullptr);
    add_text_child(list, "ssid", name);
    return save_result(*policy, path, op);
  }
  xmlNode* list = wireless->children;
  if (!named(list, "blacklist")) {
    list = xmlNewChild(wireless, nullptr, x("blacklist"), nullptr);
    add_text_child(list, "ssid", name);
    return save_result(*policy, path, op);
  }
  // A duplicate is refused before anything changes in the tree, so the file is not rewritten.
  for (xmlNode* entry = list->children; entry != nullptr; entry = entry->next) {
    if (text_of(entry) == name) {
      util::report(util::Kind::error, "%s: this ssid has existed\n", op);
      return -1;
    }
  }
  add_text_child(list, "ssid", name);
  return save_result(*policy, path, op);
}

int devctl_xml_wireless_ctl_del(const char* ssid, const std::string& path) {
  constexpr const char* op = "devctl_xml_wireless_ctl_del";
  if (ssid == nullptr) return -1;
  // The name goes through the same conversion and width as in the add operation, so both compare
  // the same form of it.
  std::string name = request_text(ssid, kSsidWidth);
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy) return -1;

  xmlNode* list = blacklist_of(policy->root);
  // Without a blacklist the result is that of the save, so 0 is possible here, while a list that
  // lacks the name gives -1.
  if (list == nullptr) return save_result(*policy, path, op);
  for (xmlNode* entry = list->children; entry != nullptr; entry = entry->next) {
    if (named(entry, "ssid") && text_of(entry) == name) {
      remove_node(entry);
      // Returning at once keeps the loop from reading `next` of a removed node; a second entry
      // with the same name would stay.
      return save_result(*policy, path, op);
    }
  }
  return -1;
}

std::optional<std::vector<std::string>> devctl_xml_wireless_list(const std::string& path) {
  struct stat st;
  // A missing file counts as an empty blacklist; any other stat failure goes on to open_policy,
  // whose failure gives nullopt.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  std::optional<Policy> policy = open_policy(path, "devctl_xml_wireless_list", IfUnreadable::fail);
  if (!policy) return std::nullopt;
  std::vector<std::string> names;
  xmlNode* list = blacklist_of(policy->root);
  // A policy without a blacklist skips the loop and gives an empty list, not nullopt.
  for (xmlNode* entry = list ? list->children : nullptr; entry != nullptr; entry = entry->next) {
    if (named(entry, "ssid")) names.push_back(text_of(entry));
  }
  return names;
}

}  // namespace devctl
