// The registration of `halvo-dinit --init-devctl`, run in-process against a user-space stand-in
// for the security module. The module's own netlink protocol (27, or 26) exists only when the
// module is loaded, so no user-space program can answer on it; the stand-in listens on
// NETLINK_USERSOCK instead, in a thread of this process, answers every request "succeeded" and
// prints what it was sent:
//   announce type=13 dev_class=0 usb_class=0 pid=0x1f vid=0xab perm=1 serial=SN01
// Everything else (device list, policy file, bind and authorised files) is at the real paths,
// as halvo-dinit uses them.
// Usage: dinit-standin
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devctl/netlink.hpp"
#include "dinit/init_devctl.hpp"
#include "util/fd.hpp"

namespace {

uint32_t port_of(int fd) {
  sockaddr_nl addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.nl_pid;
}

// Answers one request with the module's "succeeded" and describes it on `log`.
void answer(int fd, const std::string& msg, uint32_t to, std::vector<std::string>& log) {
  if (msg.size() < NLMSG_HDRLEN + sizeof(devctl::kernel_device_request)) {
    log.push_back("short request of " + std::to_string(msg.size()) + " bytes");
    return;
  }
  nlmsghdr h;
  std::memcpy(&h, msg.data(), sizeof h);
  devctl::kernel_device_request req;
  std::memcpy(&req, msg.data() + NLMSG_HDRLEN, sizeof req);
  char line[512];
  std::snprintf(line, sizeof line,
                "announce type=%u dev_class=%d usb_class=%d pid=0x%x vid=0x%x perm=%d serial=%.*s",
                h.nlmsg_type, req.dev_class, req.usb_class, req.pid, req.vid, req.perm,
                static_cast<int>(::strnlen(req.serial, sizeof req.serial)), req.serial);
  log.push_back(line);

  static const char kReply[] = "succeeded";
  std::string reply(NLMSG_HDRLEN + sizeof kReply, '\0');
  nlmsghdr r{};
  r.nlmsg_len = static_cast<uint32_t>(reply.size());
  r.nlmsg_type = h.nlmsg_type;
  r.nlmsg_pid = port_of(fd);
  std::memcpy(reply.data(), &r, sizeof r);
  std::memcpy(reply.data() + NLMSG_HDRLEN, kReply, sizeof kReply);
  sockaddr_nl dest{};
  dest.nl_family = AF_NETLINK;
  dest.nl_pid = to;
  ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
}

}  // namespace

int main() {
  util::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK));
  // halvo-dinit binds its own socket to the process id as port id: keep clear of it.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0x40000000u | static_cast<uint32_t>(::getpid());
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("dinit-standin: netlink stand-in");
    return 1;
  }

  std::atomic<bool> done{false};
  std::vector<std::string> log;
  std::thread module([&] {
    while (!done.load()) {
      pollfd p{sock.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      std::string buf(devctl::kKernelMessageSize + 64, '\0');
      sockaddr_nl from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<size_t>(n));
      answer(sock.get(), buf, from.nl_pid, log);
    }
  });

  dinit::init_devctl(devctl::NetlinkEndpoint{NETLINK_USERSOCK, port_of(sock.get())});
  done.store(true);
  module.join();
  for (const std::string& line : log) std::printf("%s\n", line.c_str());
  return 0;
}
