// Registration of the devices that are present with the device-control policy.
#pragma once

#include <optional>

#include "devctl/netlink.hpp"

namespace dinit {

// For every device in the kernel's device list: records it in the policy file, announces it to
// the module and binds and authorises it on the USB bus, each step only after the previous one
// succeeded. Failures are printed per device. `endpoint` nullopt means the module itself.
void init_devctl(const std::optional<devctl::NetlinkEndpoint>& endpoint = std::nullopt);

}  // namespace dinit
