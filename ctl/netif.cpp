// halvoctl netif: a network interface brought up or down.
#include <cstdio>

#include "ctl/subcommands.hpp"
#include "devctl/services.hpp"

namespace ctl {

int netif(const Options& opts) {
  if (opts.paths.size() != 2) return usage_error();
  const std::string& name = opts.paths[0];
  const std::string& state = opts.paths[1];
  // The name is checked before anything is planned, and the state must be exactly "up" or "down",
  // so the choice of action below can treat whatever is not "up" as "down".
  if (!devctl::devctl_netif_name_valid(name) || (state != "up" && state != "down"))
    return usage_error();
  int action = state == "up" ? devctl::netif_enable : devctl::netif_disable;
  // Planned ahead of the dry-run branch, so an unknown interface fails the same way with or
  // without --dry-run.
  std::optional<devctl::NetifFlags> flags = devctl::devctl_netif_plan(name, action);
  if (!flags) {
    std::fprintf(stderr, "halvoctl: no network interface %s\n", printable(name).c_str());
    return kExitFailed;
  }
  if (opts.dry_run) {
    // Cast to unsigned short, each value has at most four hex digits: " from 0xffff to 0xffff" is
    // 22 characters and its terminator, which fits.
    char flags_text[32];
    std::snprintf(flags_text, sizeof flags_text, " from 0x%x to 0x%x",
                  static_cast<unsigned short>(flags->now),
                  static_cast<unsigned short>(flags->wanted));
    std::string what = "set the flags of ";
    what.append(printable(name)).append(flags_text);
    would(what);
    return kExitOk;
  }
  if (devctl::devctl_netif_set_state(name, action) != 0) {
    std::fprintf(stderr, "halvoctl: %s was not brought %s\n", printable(name).c_str(),
                 state.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace ctl
