/*
 * Exchanges one request and one text reply with the security module over a raw netlink socket that
 * lives only for that call. The protocol number is shared by the whole process; the loaded check
 * and requests without an endpoint refresh it from the processor information before opening their
 * socket, while a given endpoint bypasses it. Sending and receiving use the same message buffer,
 * and a single deadline covers the whole wait for the reply.
 */
#include "devctl/netlink.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/paths.hpp"
#include "util/fd.hpp"
#include "util/report.hpp"
#include "util/shell.hpp"

namespace devctl {
namespace {

constexpr const char kOp[] = "communicate_with_kernel";
// 1016 - 16 leaves 1000 bytes for the body, of which a request fills the first 148.
constexpr size_t kPayloadSize = kKernelMessageSize - NLMSG_HDRLEN;
static_assert(NLMSG_HDRLEN == 16);

// The module's protocol number; it becomes 26 for good once a Kirin 990 processor is seen,
// whose kernels carry the module there.
int g_protocol = 27;

void check_processor() {
  std::string command = std::string("grep -c \"HUAWEI Kirin 990\" ") + base::kCpuInfoPath;
  util::Pipe pipe = util::open_pipe(command, "r");
  if (!pipe) return;
  char out[3] = {};
  size_t n = std::fread(out, 1, 2, pipe.get());
  out[n] = '\0';
  // grep prints the number of matching lines, and only a count of exactly 1 switches the protocol;
  // 0 or 2 leaves it as it is.
  if (std::atoi(out) == 1) g_protocol = 26;
}

sockaddr_nl netlink_address(uint32_t port) {
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port;
  addr.nl_groups = 0;
  return addr;
}

// Prints one of the failure messages, which end with the current errno's text.
int fail(const char* format) {
  // The callers' socket is closed only after this returns, so closing it cannot change the errno
  // reported here.
  util::report(util::Kind::error, format, kOp, std::strerror(errno));
  return -1;
}

// Waits for a datagram from `peer_port` until `deadline`, dropping datagrams from anyone else:
// only the module may answer. The number of bytes received, or -1 with errno set.
ssize_t receive_reply(int fd, uint32_t peer_port, std::chrono::steady_clock::time_point deadline,
                      std::array<char, kKernelMessageSize>& buf) {
  for (;;) {
    // Worked out anew on each pass, so interruptions and dropped datagrams cannot prolong the
    // wait. The cast rounds down: less than a millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) continue;
    // The buffer still holds the request just sent, or a datagram that was dropped.
    std::fill(buf.begin(), buf.end(), '\0');
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT keeps the deadline in force: if nothing is there to read after all, the call
    // gives EAGAIN and the loop polls again instead of blocking.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (from_len >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == peer_port) {
      return n;
    }
  }
}

}  // namespace

// Does not look at the processor itself, so it gives 27 until one of the functions below has run
// the check.
int module_netlink_protocol() { return g_protocol; }

bool module_netlink_loaded() {
  check_processor();
  util::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, g_protocol));
  // Only EPROTONOSUPPORT counts as absent; a socket that fails for another reason, such as too
  // many open files, still yields true.
  return sock || errno != EPROTONOSUPPORT;
}

int communicate_with_kernel(uint16_t type, const kernel_device_request* req,
                            const std::optional<NetlinkEndpoint>& endpoint) {
  if (req == nullptr) {
    util::report(util::Kind::error, "%s: data was wrong\n", kOp);
    return -1;
  }
  NetlinkEndpoint to{g_protocol};
  if (endpoint) {
    to = *endpoint;
  } else {
    check_processor();
    to.protocol = g_protocol;
  }
  // A port id can be bound only once per protocol, so two requests of one process at the same time
  // would collide at bind.
  uint32_t own_port = static_cast<uint32_t>(::getpid());
  sockaddr_nl local = netlink_address(own_port);
  sockaddr_nl peer = netlink_address(to.peer_port);

  util::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, to.protocol));
  if (!sock) return fail("%s: can't create netlink socket: %s\n");
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail("%s: can't bind sockfd with sockaddr_nl: %s\n");
  }

  std::array<char, kKernelMessageSize> msg{};
  nlmsghdr header{};
  // The length covers the whole fixed-size message, including the zero bytes after the request.
  header.nlmsg_len = kKernelMessageSize;
  header.nlmsg_type = type;
  header.nlmsg_flags = 0;
  header.nlmsg_seq = 0;
  header.nlmsg_pid = own_port;
  std::memcpy(msg.data(), &header, sizeof header);
  std::memcpy(msg.data() + NLMSG_HDRLEN, req, sizeof *req);

  if (::sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer) < 0) {
    return fail("%s: sendto failed: %s\n");
  }
  auto deadline = std::chrono::steady_clock::now() + to.reply_timeout;
  ssize_t received = receive_reply(sock.get(), to.peer_port, deadline, msg);
  if (received < 0) return fail("%s: recvfrom failed: %s\n");

  // A datagram of 16 bytes or fewer has no body, which gives an empty reply; one of 25 bytes
  // leaves 9, just enough for "succeeded" without a NUL.
  size_t body = received > static_cast<ssize_t>(NLMSG_HDRLEN)
                    ? static_cast<size_t>(received) - NLMSG_HDRLEN
                    : 0;
  const char* text = msg.data() + NLMSG_HDRLEN;
  std::string reply(text, ::strnlen(text, std::min(body, kPayloadSize)));
  if (reply != "succeeded")
    util::report(util::Kind::error, "%s: Got response: %s\n", kOp, reply.c_str());
  return 0;
}

}  // namespace devctl
