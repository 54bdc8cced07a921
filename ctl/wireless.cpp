// halvoctl wireless: the wireless blacklist of the policy, listed and edited.
#include <cstdio>
#include <string>

#include "base/paths.hpp"
#include "ctl/subcommands.hpp"
#include "devctl/policy_file.hpp"

namespace ctl {
namespace {

// A network name is 1 to 32 bytes (IEEE 802.11). The policy file holds text: a name that is not
// UTF-8, or holds control characters, would be stored as another name, so it is refused.
bool valid_ssid(std::string_view ssid) {
  // The limit counts bytes, not characters: eleven characters of three bytes each make 33 bytes
  // and are refused.
  if (ssid.empty() || ssid.size() > 32 || !is_utf8(ssid)) return false;
  for (char c : ssid) {
    // Without the cast, a signed char would make every UTF-8 byte from 0x80 up negative, hence
    // below 0x20, and names with accents would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool listed(const std::vector<std::string>& names, const std::string& ssid) {
  for (const std::string& n : names) {
    if (n == ssid) return true;
  }
  return false;
}

int list(const Options& opts) {
  // The action word itself is paths[0], so a list without further arguments has size 1.
  if (opts.paths.size() != 1 || opts.dry_run) return usage_error();
  std::optional<std::vector<std::string>> names = devctl::devctl_xml_wireless_list();
  if (!names) {
    std::fprintf(stderr, "halvoctl: cannot read the device policy %s\n", base::kPolicyFilePath);
    return kExitCannot;
  }
  if (opts.json) {
    Json json(stdout);
    json.begin_object().key("blocked").begin_array();
    for (const std::string& n : *names) json.string(n);
    json.end_array().end_object().finish();
    return kExitOk;
  }
  for (const std::string& n : *names) std::printf("%s\n", printable(n).c_str());
  return kExitOk;
}

// Serves both actions: `block` is the state wanted for the name, true for listed and false for not
// listed.
int edit(const Options& opts, bool block) {
  if (opts.paths.size() != 2 || opts.json) return usage_error();
  const std::string& ssid = opts.paths[1];
  if (!valid_ssid(ssid)) return usage_error();
  // Only messages use this printable form; the comparison and the policy calls take the raw bytes
  // of `ssid`.
  std::string name = printable(ssid);
  std::optional<std::vector<std::string>> names = devctl::devctl_xml_wireless_list();
  if (!names) {
    std::fprintf(stderr, "halvoctl: cannot read the device policy %s\n", base::kPolicyFilePath);
    return kExitFailed;
  }
  // Equal means there is nothing to change: blocking a listed name (true, true) or unblocking an
  // unlisted one (false, false). Both count as failure, in a dry run too.
  if (listed(*names, ssid) == block) {
    std::fprintf(stderr, "halvoctl: %s is %s the wireless blacklist\n", name.c_str(),
                 block ? "already in" : "not in");
    return kExitFailed;
  }
  // Comes after every check but before the first call that may write, so a dry run reports the
  // same refusals and leaves the policy file alone.
  if (opts.dry_run) {
    would((block ? "add " : "remove ") + name + (block ? " to" : " from") +
          " the wireless blacklist of " + base::kPolicyFilePath);
    return kExitOk;
  }
  // Unblocking needs no such step: it gets here only when the name was found in the list just
  // read.
  if (block) devctl::devctl_xml_ensure_policy_file();
  int r = block ? devctl::devctl_xml_wireless_ctl_add(ssid.c_str())
                : devctl::devctl_xml_wireless_ctl_del(ssid.c_str());
  if (r != 0) {
    std::fprintf(stderr, "halvoctl: the wireless blacklist was not changed\n");
    return kExitFailed;
  }
  std::printf("%s %s\n", block ? "blocked" : "unblocked", name.c_str());
  return kExitOk;
}

}  // namespace

int wireless(const Options& opts) {
  if (opts.paths.empty()) return usage_error();
  const std::string& action = opts.paths[0];
  if (action == "list") return list(opts);
  if (action == "block" || action == "unblock") return edit(opts, action == "block");
  return usage_error();
}

}  // namespace ctl
