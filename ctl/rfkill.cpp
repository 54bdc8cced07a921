// halvoctl rfkill reset: every rfkill switch of every Bluetooth adapter blocked and unblocked.
#include <cstdio>

#include "base/paths.hpp"
#include "ctl/subcommands.hpp"
#include "devctl/services.hpp"

namespace ctl {

// Takes the single word reset, then either prints the planned writes or does them through devctl.
// A dry run that finds no switch still exits with 0.
int rfkill(const Options& opts) {
  if (opts.paths.size() != 1 || opts.paths[0] != "reset") return usage_error();
  if (opts.dry_run) {
    std::vector<std::string> plan = devctl::devctl_rfkill_reset_plan(base::kBluetoothClassDir);
    if (plan.empty()) std::printf("no rfkill switch of a Bluetooth adapter\n");
    for (const std::string& state : plan) would("write 0, then 1, to " + printable(state));
    return kExitOk;
  }
  int r = devctl::devctl_bluetooth_rfkill_reset();
  // Flushed so that buffered output comes out before the message on standard error.
  std::fflush(stdout);
  if (r != 0) {
    std::fprintf(stderr, "\nhalvoctl: the rfkill switches were not all reset\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace ctl
