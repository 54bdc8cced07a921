// The request channel to the security module: one fixed-size netlink message about a device,
// answered by a text reply from the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace devctl {

// The payload that the module reads at the start of the message body.
struct kernel_device_request {
  int32_t dev_class;
  int32_t usb_class;
  uint32_t pid;
  uint32_t vid;
  int32_t perm;
  char serial[128];  // NUL-terminated, zero-filled
};
static_assert(sizeof(kernel_device_request) == 148);

// Message type that announces a device newly recorded in the policy file.
inline constexpr uint16_t kMsgAnnounceDevice = 13;
// Size of every message, header included, in both directions.
inline constexpr size_t kKernelMessageSize = 1016;

// Where a request goes. The module listens on its own netlink protocol at port id 0; a test
// puts a stand-in on another protocol and port.
struct NetlinkEndpoint {
  int protocol;
  uint32_t peer_port = 0;
  // How long to wait for the reply before giving up.
  std::chrono::milliseconds reply_timeout{5000};
};

// The module's protocol number: 27, or 26 from the first call on that finds a HUAWEI Kirin 990
// processor.
int module_netlink_protocol();

// Whether the module's netlink protocol exists on this kernel, which it does only while the
// module is loaded. Checks the processor type first, as communicate_with_kernel does.
bool module_netlink_loaded();

// Sends `req` with message type `type` and waits for the reply. `endpoint` nullopt means the
// module's own endpoint, after checking the processor type. 0 when a reply came (a reply other
// than "succeeded" is printed), -1 with a message otherwise, also when no reply came in time.
int communicate_with_kernel(uint16_t type, const kernel_device_request* req,
                            const std::optional<NetlinkEndpoint>& endpoint = std::nullopt);

}  // namespace devctl
