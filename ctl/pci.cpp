// halvoctl pci: a PCI device taken off the bus, or the bus scanned again.
#include "devctl/pci.hpp"

#include <cstdio>

#include "base/paths.hpp"
#include "ctl/subcommands.hpp"

namespace ctl {

// Two forms are accepted, rescan alone and remove with one address; other words end in the usage
// text before a device is touched. The address is checked ahead of both the dry run and the real
// removal, so the two refuse the same malformed addresses.
int pci(const Options& opts) {
  if (opts.paths.empty()) return usage_error();
  const std::string& action = opts.paths[0];
  if (action == "rescan") {
    if (opts.paths.size() != 1) return usage_error();
    if (opts.dry_run) {
      would(std::string("write 1 to ") + base::kPciRescanPath);
      return kExitOk;
    }
    return devctl::rescan_pci_device() == 0 ? kExitOk : kExitFailed;
  }
  if (action != "remove" || opts.paths.size() != 2) return usage_error();
  const std::string& address = opts.paths[1];
  if (!devctl::devctl_pci_address_valid(address)) return usage_error();
  if (opts.dry_run) {
    std::optional<devctl::SysfsWrite> plan = devctl::devctl_remove_pci_address_plan(address);
    // Without a plan there is no write to show, so the dry run gives the status of a failed
    // removal.
    if (!plan) return kExitFailed;
    would("write " + plan->text + " to " + printable(plan->path));
    return kExitOk;
  }
  if (devctl::devctl_remove_pci_address(address) != 0) return kExitFailed;
  std::printf("removed %s\n", address.c_str());
  return kExitOk;
}

}  // namespace ctl
