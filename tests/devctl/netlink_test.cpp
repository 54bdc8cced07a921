// The request channel against a stand-in for the module on NETLINK_USERSOCK: the exact bytes of
// a request, the reading of replies, the bounded wait, and the choice of protocol.
#include "devctl/netlink.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstring>

#include "tests/devctl/netlink_stand_in.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace devctl {
namespace {

using namespace devctl::testing;
using namespace std::chrono_literals;

template <typename T>
T at(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The values show sign and width on the wire: usb_class is negative and vid has its top bit set.
// The serial's text ends after 4 bytes, so a copy that stopped at the first NUL would lose the two
// bytes set at the end.
kernel_device_request sample_request() {
  kernel_device_request req{};
  req.dev_class = 7;
  req.usb_class = -2;
  req.pid = 0x1f;
  req.vid = 0xdeadbeef;
  req.perm = 1;
  std::memcpy(req.serial, "SN01", 4);
  // Bytes behind the text's NUL travel as they are.
  req.serial[126] = 'Z';
  req.serial[127] = '\x7f';
  return req;
}

TEST(Netlink, RequestBytesAndASucceededReply) {
  NetlinkStandIn module({{"succeeded"}});
  ASSERT_TRUE(module.ok());
  kernel_device_request req = sample_request();
  testsupport::Capture captured;
  EXPECT_EQ(communicate_with_kernel(kMsgAnnounceDevice, &req, module.endpoint()), 0);
  EXPECT_EQ(captured.take(), "");

  std::vector<Received> got = module.wait();
  ASSERT_EQ(got.size(), 1u);
  const std::string& m = got[0].bytes;
  // 1016 is the 16-byte netlink header plus a 1000-byte body. The five 4-byte fields fill offsets
  // 16 to 35 and the serial 36 to 163; the remaining 852 bytes must be zero (164 + 852 = 1016).
  ASSERT_EQ(m.size(), 1016u);
  EXPECT_EQ(at<uint32_t>(m, 0), 1016u);
  EXPECT_EQ(at<uint16_t>(m, 4), 13u);
  EXPECT_EQ(at<uint16_t>(m, 6), 0u);
  EXPECT_EQ(at<uint32_t>(m, 8), 0u);
  EXPECT_EQ(at<uint32_t>(m, 12), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(got[0].sender, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(at<int32_t>(m, 16), 7);
  EXPECT_EQ(at<int32_t>(m, 20), -2);
  EXPECT_EQ(at<uint32_t>(m, 24), 0x1fu);
  EXPECT_EQ(at<uint32_t>(m, 28), 0xdeadbeefu);
  EXPECT_EQ(at<int32_t>(m, 32), 1);
  EXPECT_EQ(m.substr(36, 128), std::string(req.serial, 128));
  EXPECT_EQ(m.substr(164), std::string(852, '\0'));
}

TEST(Netlink, OtherRepliesAreReportedButSucceed) {
  // The second text has 1004 characters for a body of 1000, so "tail" is cut off and the reader
  // must stop at the message length. In the third, size 0 means the text plus its NUL: a body of
  // one zero byte.
  NetlinkStandIn module({
      {"denied"},
      {std::string(1000, 'a') + "tail", true, false, 1000},  // no NUL in the body
      {"", true, false, 0},
  });
  ASSERT_TRUE(module.ok());
  kernel_device_request req = sample_request();
  testsupport::Capture captured;
  EXPECT_EQ(communicate_with_kernel(5, &req, module.endpoint()), 0);
  EXPECT_EQ(communicate_with_kernel(5, &req, module.endpoint()), 0);
  EXPECT_EQ(communicate_with_kernel(5, &req, module.endpoint()), 0);
  EXPECT_EQ(captured.take(),
            "communicate_with_kernel: Got response: denied\n"
            "communicate_with_kernel: Got response: " +
                std::string(1000, 'a') +
                "\n"
                "communicate_with_kernel: Got response: \n");
  std::vector<Received> got = module.wait();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(at<uint16_t>(got[2].bytes, 4), 5u);
}

TEST(Netlink, RepliesFromOtherPortsAreIgnored) {
  NetlinkStandIn module({{"succeeded", true, /*intruder_first=*/true}});
  ASSERT_TRUE(module.ok());
  kernel_device_request req = sample_request();
  testsupport::Capture captured;
  EXPECT_EQ(communicate_with_kernel(kMsgAnnounceDevice, &req, module.endpoint()), 0);
  // Had the first reply been taken, "intruder" would have been printed as a response; empty output
  // shows that the reader went on to "succeeded".
  EXPECT_EQ(captured.take(), "");
}

TEST(Netlink, NoReplyEndsTheWait) {
  NetlinkStandIn module({{"", /*reply=*/false}});
  ASSERT_TRUE(module.ok());
  kernel_device_request req = sample_request();
  testsupport::Capture captured;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(communicate_with_kernel(kMsgAnnounceDevice, &req, module.endpoint(300ms)), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(captured.take(), "communicate_with_kernel: recvfrom failed: Connection timed out\n");
  // The request did arrive, so the timeout comes from the silent answer and not from a failed
  // send.
  EXPECT_EQ(module.wait().size(), 1u);
}

TEST(Netlink, FailuresBeforeTheReply) {
  kernel_device_request req = sample_request();
  testsupport::Capture captured;
  EXPECT_EQ(communicate_with_kernel(kMsgAnnounceDevice, nullptr), -1);
  // Nobody listens on this port: the kernel refuses the datagram.
  EXPECT_EQ(communicate_with_kernel(kMsgAnnounceDevice, &req,
                                    NetlinkEndpoint{NETLINK_USERSOCK, 0x7fff0001u}),
            -1);
  // No such protocol in this kernel.
  EXPECT_EQ(communicate_with_kernel(kMsgAnnounceDevice, &req, NetlinkEndpoint{30}), -1);
  EXPECT_EQ(captured.take(),
            "communicate_with_kernel: data was wrong\n"
            "communicate_with_kernel: sendto failed: Connection refused\n"
            "communicate_with_kernel: can't create netlink socket: Protocol not supported\n");
}

// The module's protocol follows the processor: 26 on exactly one "HUAWEI Kirin 990" line of
// /proc/cpuinfo, 27 otherwise. The kernel here has neither, so the socket itself fails.
TEST(Netlink, ProtocolFollowsTheProcessor) {
  struct Case {
    const char* cpuinfo;
    int protocol;
  };
  const Case cases[] = {
      {"processor\t: 0\nHardware\t: HUAWEI Kirin 990\n", 26},
      {"processor\t: 0\nmodel name\t: Some CPU\n", 27},
      {"Hardware\t: HUAWEI Kirin 990\nHardware\t: HUAWEI Kirin 990\n", 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo);
    testsupport::Sandbox box;
    REQUIRE_SYSTEM(box);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "cpuinfo", c.cpuinfo);
    box.bind(dir / "cpuinfo", "/proc/cpuinfo");
    // The bind must be in place before run_fn, whose child process reads the file. The protocol
    // number comes back as the child's exit status.
    testsupport::RunResult r = box.run_fn([] {
      kernel_device_request req{};
      communicate_with_kernel(kMsgAnnounceDevice, &req);
      return module_netlink_protocol();
    });
    EXPECT_EQ(r.status, c.protocol);
    EXPECT_EQ(r.err,
              "communicate_with_kernel: can't create netlink socket: Protocol not supported\n");
  }
}

}  // namespace
}  // namespace devctl
