// halvoctl service: the printing and Bluetooth services switched on or off.
#include <cstdio>

#include "ctl/subcommands.hpp"
#include "devctl/services.hpp"

namespace ctl {

// Checks both words first, then either prints the commands that would run or switches the service
// and turns the result into an exit status. Other names or states get the usage text, so the code
// below relies on exactly two services and two states.
int service(const Options& opts) {
  if (opts.paths.size() != 2) return usage_error();
  const std::string& which = opts.paths[0];
  const std::string& state = opts.paths[1];
  if ((which != "printer" && which != "bluetooth") || (state != "on" && state != "off"))
    return usage_error();
  // Only printer and bluetooth get this far, so not printer means bluetooth.
  devctl::Service svc = which == "printer" ? devctl::Service::printer : devctl::Service::bluetooth;
  bool on = state == "on";
  if (opts.dry_run) {
    std::vector<std::string> plan = devctl::devctl_service_plan(svc, on);
    // An empty plan means the service is in the wanted state, which is a success.
    if (plan.empty()) std::printf("%s is %s already\n", which.c_str(), on ? "on" : "off");
    for (const std::string& command : plan) would("run " + command);
    return kExitOk;
  }
  int r = svc == devctl::Service::printer
              ? (on ? devctl::devctl_printer_enable() : devctl::devctl_printer_disable())
              : (on ? devctl::devctl_bluetooth_enable() : devctl::devctl_bluetooth_disable());
  // The operation's progress lines end without a line end.
  std::printf("\n");
  if (r != 0) {
    std::fprintf(stderr, "halvoctl: %s was not switched %s\n", which.c_str(), state.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace ctl
