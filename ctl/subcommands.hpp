// The subcommands of halvoctl, one source file each. Each takes the parsed options and gives the
// program's exit status.
#pragma once

#include <optional>

#include "ctl/output.hpp"
#include "devctl/netlink.hpp"

namespace ctl {

// The module, the whitelist database, the service's pending work and the device policy.
int status(const Options& opts);
// Every whitelist row (or those under `opts.paths`) checked against the disk.
int verify(const Options& opts);
// Everything known about the one file `opts.paths[0]`.
int why(const Options& opts);
// `trust add PATH...`: labels files no package ships and writes their rows; `trust remove
// PATH...`: removes the rows of paths.
int trust(const Options& opts);
// `image ROOT`: labels, digests and loads every file of the system under ROOT and records the
// dpkg hook's state there, as a built image needs before its first start.
int image(const Options& opts);

// The USB devices present, joined with their policy nodes.
int devices(const Options& opts);
// Sets the permission of one device in the policy, announces it to the module and binds and
// authorises it (allow) or deauthorises and unbinds it (block). `module` is where the
// announcement goes: nullopt for the module's own netlink endpoint.
int allow(const Options& opts);
int block(const Options& opts);
enum class DevicePerm { allowed = 1, blocked = 0 };
int set_device_perm(const Options& opts, DevicePerm perm,
                    const std::optional<devctl::NetlinkEndpoint>& module);
// Removes the policy node of one device.
int forget(const Options& opts);
// The wireless blacklist: list, block SSID, unblock SSID.
int wireless(const Options& opts);
// The peripheral switches: printing and Bluetooth services, Bluetooth rfkill, a network
// interface, USB storage, PCI devices.
int service(const Options& opts);
int rfkill(const Options& opts);
int netif(const Options& opts);
int storage(const Options& opts);
int pci(const Options& opts);

// halvoctl's command line: the subcommand, then its options and paths.
int run_halvoctl(int argc, char** argv);

}  // namespace ctl
