// halvoctl forget: removes one device's node from the policy.
#include <cstdio>

#include "base/paths.hpp"
#include "ctl/device_select.hpp"
#include "ctl/subcommands.hpp"

namespace ctl {

int forget(const Options& opts) {
  int status = kExitOk;
  std::optional<DeviceEntry> device = operand_device(opts.paths, status);
  if (!device) return status;
  std::string name = describe(*device);
  // A present device can be selected without having a node. The test precedes the dry run, so
  // --dry-run fails here just as a real run does.
  if (!device->node) {
    std::fprintf(stderr, "halvoctl: the policy has no node of %s\n", name.c_str());
    return kExitFailed;
  }
  if (opts.dry_run) {
    would("remove the node of " + name + " from " + base::kPolicyFilePath);
    return kExitOk;
  }
  // Built from the entry's own ids and serial, so a device named by port or by ids alone is still
  // removed by its full identity.
  auto req = device_request<devctl::devctl_perm_request>(*device, 0);
  if (devctl::devctl_xml_remove_perm(&req) != 0) {
    std::fprintf(stderr, "halvoctl: the node of %s was not removed\n", name.c_str());
    return kExitFailed;
  }
  std::printf("forgot %s\n", name.c_str());
  return kExitOk;
}

}  // namespace ctl
