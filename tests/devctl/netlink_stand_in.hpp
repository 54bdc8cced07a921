// A user-space stand-in for the security module's netlink socket: it listens on
// NETLINK_USERSOCK, keeps every request datagram with its sender, and answers as scripted.
#pragma once

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devctl/netlink.hpp"
#include "util/fd.hpp"

namespace devctl::testing {

struct Answer {
  std::string text;             // written at the start of the reply's body
  bool reply = true;            // false: stay silent
  bool intruder_first = false;  // another socket of this process sends a reply first
  size_t body_size = 0;         // 0: the text and its NUL; otherwise the exact body size
};

struct Received {
  std::string bytes;
  uint32_t sender = 0;
};

class NetlinkStandIn {
 public:
  explicit NetlinkStandIn(std::vector<Answer> script)
      : script_(std::move(script)),
        sock_(open_bound(0x40000000u | static_cast<uint32_t>(::getpid()))),
        intruder_(open_bound(0x20000000u | static_cast<uint32_t>(::getpid()))) {
    if (!sock_ || !intruder_) return;
    worker_ = std::thread([this] { serve(); });
    // A test may fork next (the sandbox does): wait until the worker is past its start-up, so
    // that it holds no allocator lock that the child would inherit.
    while (!ready_.load()) std::this_thread::yield();
  }
  NetlinkStandIn(const NetlinkStandIn&) = delete;
  NetlinkStandIn& operator=(const NetlinkStandIn&) = delete;
  ~NetlinkStandIn() { wait(); }

  bool ok() const { return sock_ && intruder_; }
  NetlinkEndpoint endpoint(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return {NETLINK_USERSOCK, port_of(sock_.get()), timeout};
  }

  // Waits until the script is done (or nothing came for a while) and returns what arrived.
  std::vector<Received> wait() {
    if (worker_.joinable()) worker_.join();
    return received_;
  }

 private:
  static util::Fd open_bound(uint32_t port) {
    util::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = port;
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
  }

  static uint32_t port_of(int fd) {
    sockaddr_nl addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr.nl_pid;
  }

  static void send_reply(int fd, uint32_t to, const Answer& a) {
    size_t body = a.body_size ? a.body_size : a.text.size() + 1;
    std::string msg(NLMSG_HDRLEN + body, '\0');
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(msg.size());
    h.nlmsg_type = 13;
    h.nlmsg_pid = port_of(fd);
    std::memcpy(msg.data(), &h, sizeof h);
    std::memcpy(msg.data() + NLMSG_HDRLEN, a.text.data(), std::min(a.text.size(), body));
    sockaddr_nl dest{};
    dest.nl_family = AF_NETLINK;
    dest.nl_pid = to;
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  }

  void serve() {
    ready_.store(true);
    for (const Answer& a : script_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;
      std::string buf(4096, '\0');
      sockaddr_nl from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      buf.resize(static_cast<size_t>(n));
      received_.push_back({buf, from.nl_pid});
      if (a.intruder_first) send_reply(intruder_.get(), from.nl_pid, {"intruder"});
      if (a.reply) send_reply(sock_.get(), from.nl_pid, a);
    }
  }

  std::vector<Answer> script_;
  util::Fd sock_;
  util::Fd intruder_;
  std::vector<Received> received_;
  std::atomic<bool> ready_{false};
  std::thread worker_;
};

}  // namespace devctl::testing
