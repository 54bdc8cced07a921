// Switches for whole classes of peripherals: the printing and Bluetooth services, the radios of
// Bluetooth adapters and network interfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devctl {

// Make the daemon executable (mode 755) and restart its unit, or stop the unit and make the
// daemon unexecutable (mode 000). Nothing runs when the service is already in the wanted state.
// 0, or -1 when a shell could not be started; an exit code of a command is only printed.
int devctl_printer_enable();
int devctl_printer_disable();
int devctl_bluetooth_enable();
int devctl_bluetooth_disable();

enum class Service { printer, bluetooth };
// The commands that enabling (`enable` true) or disabling `service` would run now, in order;
// empty when the service is in that state already.
std::vector<std::string> devctl_service_plan(Service service, bool enable);

// Blocks and unblocks every rfkill switch of every Bluetooth adapter.
int devctl_bluetooth_rfkill_reset();
// Walks `dir`, entering entries named like an adapter ("hci") or a switch ("rfkill"), and
// writes the block record and then the unblock record into each "state" file it meets.
// -1 when `dir` or a state file cannot be opened or written, or when the last sub-walk failed
// and no state file was reset after it; 0 otherwise.
int devctl_rfkill_reset_dir(const std::string& dir);

// The state files that devctl_rfkill_reset_dir(`dir`) would write, in the order of its walk.
std::vector<std::string> devctl_rfkill_reset_plan(const std::string& dir);

inline constexpr int netif_enable = 1;
inline constexpr int netif_disable = 2;
// Brings interface `name` up (`action` netif_enable) or down (netif_disable), keeping its other
// flags. The result of the kernel's request (0 or -1), -1 without a socket, 0 for any other
// `action`.
int devctl_netif_set_state(std::string_view name, int action);

// A name the kernel takes for a network interface: 1 to 15 bytes, no '/', ':' or white space,
// not "." or "..".
bool devctl_netif_name_valid(std::string_view name);

struct NetifFlags {
  short now;
  short wanted;
};
// The flags of interface `name` now and after devctl_netif_set_state(`name`, `action`); nullopt
// when they cannot be read (no such interface) or `action` is neither netif_enable nor
// netif_disable.
std::optional<NetifFlags> devctl_netif_plan(std::string_view name, int action);

}  // namespace devctl
