// halvoctl forget: removes one device's node from the policy.
#include <cstdio>

#include "ctl/device_select.hpp"
#include "ctl/subcommands.hpp"
#include "devctl/bounded_string.hpp"

namespace ctl {

int forget(const Options& opts) {
  if (opts.paths.size() != 1) return usage_error();
  std::optional<DeviceSelector> selector = parse_device(opts.paths[0]);
  if (!selector) return usage_error();
  std::optional<DeviceEntry> device = select_device(opts.paths[0], *selector);
  if (!device) return kExitFailed;
  std::string name = describe(*device);
  if (!device->node) {
    std::fprintf(stderr, "halvoctl: the policy has no node of %s\n", name.c_str());
    return kExitFailed;
  }
  if (opts.dry_run) {
    would("remove the node of " + name + " from " + devctl::policy_file_path);
    return kExitOk;
  }
  devctl::devctl_perm_request req{};
  req.dev_class = 0;
  req.usb_class = 0;
  req.pid = device->pid;
  req.vid = device->vid;
  devctl::copy_bounded(req.serial, sizeof req.serial, device->serial);
  if (devctl::devctl_xml_remove_perm(&req) != 0) {
    std::fprintf(stderr, "halvoctl: the node of %s was not removed\n", name.c_str());
    return kExitFailed;
  }
  std::printf("forgot %s\n", name.c_str());
  return kExitOk;
}

}  // namespace ctl
