// USB authorisation against a fixture /sys/bus/usb/drivers tree: what lands in the authorized,
// unbind and bind files, and what is refused before anything is written.
#include "devctl/usb_authorize.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using testsupport::Sandbox;

// Drives the two calls that write a USB device's authorized flag, one of which can also move an
// interface to a driver, against plain files under this prefix. The fixture creates those files
// empty, runs a call inside the sandbox and reads the files back, so text in a file shows a write
// and an empty file shows none. One table of cases checks result, message and file contents
// together. Separate tests take the second device, a write that fails, and the time helper, which
// needs no sandbox.
constexpr const char* drivers = "/sys/bus/usb/drivers/";

// GoogleTest builds a new fixture object for each test and each parameter, so what one case writes
// is not there when the next one starts.
class UsbAuthorize : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(sb);
    // Only these two devices exist. The cases that need a missing device use 9-9, and 1-1_2 is
    // there because the two calls disagree about underscores.
    for (const char* device : {"1-1", "1-1_2"})
      sb.write(std::string(drivers) + "usb/" + device + "/authorized", "");
    sb.write(std::string(drivers) + "usb-storage/unbind", "");
    sb.write(std::string(drivers) + "usb-storage/bind", "");
  }
  // Runs `op` in the sandbox; the status carries its result.
  testsupport::RunResult run(const std::function<int()>& op) const {
    // An exit status cannot be negative, so the result is shifted: 0 arrives as 10 and -1 as 9.
    // Unshifted, -1 would come back as 255.
    return sb.run_fn([&] { return op() + 10; });
  }
  std::string file(const std::string& rel) const {
    // The marker keeps a file that is missing apart from one that exists but was left empty, which
    // the cases expect as "".
    return sb.read(std::string(drivers) + rel).value_or("<none>");
  }
  Sandbox sb;
};

// What the three files must hold after a call. The table fills it by position, so reordering these
// fields would silently swap the unbind and bind expectations.
struct Written {
  std::string authorized;  // of device 1-1
  std::string unbind;      // of usb-storage
  std::string bind;
};

struct AuthorizeCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there, which rules out spaces and dashes.
  const char* name;
  std::function<int()> op;
  int result;
  // Compared whole with standard error, so "" demands silence and any additional message fails the
  // case.
  const char* err;
  Written written;
};

// Cases show under their names in test listings.
void PrintTo(const AuthorizeCase& c, std::ostream* os) { *os << c.name; }

class UsbAuthorizeCases : public UsbAuthorize, public testing::WithParamInterface<AuthorizeCase> {};

TEST_P(UsbAuthorizeCases, WritesOrRefuses) {
  const AuthorizeCase& c = GetParam();
  auto r = run(c.op);
  EXPECT_EQ(r.status, c.result + 10);
  EXPECT_EQ(r.err, c.err);
  // All three files are checked in each case, refused ones included. For 9-9 this confirms that
  // the write did not land on device 1-1 instead.
  EXPECT_EQ(file("usb/1-1/authorized"), c.written.authorized);
  EXPECT_EQ(file("usb-storage/unbind"), c.written.unbind);
  EXPECT_EQ(file("usb-storage/bind"), c.written.bind);
}

using devctl::devctl_xml_set_authorized;
using devctl::devctl_xml_set_authorized_sm;

// The value is written as decimal text limited to three characters, sign included: 1234 gives
// "123" and -100 gives "-10". For the _sm call, SmEmptyDriverBeforeBadInterface passes two bad
// arguments and expects the driver's message, which fixes the order of the checks. Its later
// failures differ in weight: a missing device yields -1 although unbind and bind are still
// written, while a missing driver prints two messages and yields 0 because the authorized write
// succeeded.
INSTANTIATE_TEST_SUITE_P(
    Usb, UsbAuthorizeCases,
    testing::Values(
        AuthorizeCase{
            "Allow", [] { return devctl_xml_set_authorized("1-1", 1); }, 0, "", {"1", "", ""}},
        AuthorizeCase{
            "Forbid", [] { return devctl_xml_set_authorized("1-1", 0); }, 0, "", {"0", "", ""}},
        AuthorizeCase{"LongValueIsCutToThreeCharacters",
                      [] { return devctl_xml_set_authorized("1-1", 1234); },
                      0,
                      "",
                      {"123", "", ""}},
        AuthorizeCase{"NegativeValue",
                      [] { return devctl_xml_set_authorized("1-1", -100); },
                      0,
                      "",
                      {"-10", "", ""}},
        AuthorizeCase{"SlashRefused",
                      [] { return devctl_xml_set_authorized("1-1/../x", 1); },
                      -1,
                      "devctl_xml_set_authorized: dev_num contains invalid character\n",
                      {"", "", ""}},
        AuthorizeCase{"EmptyRefused",
                      [] { return devctl_xml_set_authorized("", 1); },
                      -1,
                      "devctl_xml_set_authorized: dev_num is NULL or empty\n",
                      {"", "", ""}},
        AuthorizeCase{"AbsentRefused",
                      [] { return devctl_xml_set_authorized(nullptr, 1); },
                      -1,
                      "devctl_xml_set_authorized: dev_num is NULL or empty\n",
                      {"", "", ""}},
        AuthorizeCase{
            "MissingDevice",
            [] { return devctl_xml_set_authorized("9-9", 1); },
            -1,
            "devctl_xml_set_authorized: open /sys/bus/usb/drivers/usb/9-9/authorized failed\n",
            {"", "", ""}},
        AuthorizeCase{
            "SmForbidLeavesTheDriverAlone",
            [] { return devctl_xml_set_authorized_sm("1-1", 0, "1-1:1.0", "usb-storage"); },
            0,
            "",
            {"0", "", ""}},
        AuthorizeCase{
            "SmAllowRebindsTheInterface",
            [] { return devctl_xml_set_authorized_sm("1-1", 1, "1-1:1.0", "usb-storage"); },
            0,
            "",
            {"1", "1-1:1.0", "1-1:1.0"}},
        AuthorizeCase{
            "SmUnderscoreRefused",
            [] { return devctl_xml_set_authorized_sm("1-1_2", 1, "1-1:1.0", "usb-storage"); },
            -1,
            "devctl_xml_set_authorized_sm: dev_num contains invalid character\n",
            {"", "", ""}},
        AuthorizeCase{
            "SmSlashRefused",
            [] { return devctl_xml_set_authorized_sm("1-1/../x", 1, "1-1:1.0", "usb-storage"); },
            -1,
            "devctl_xml_set_authorized_sm: dev_num contains invalid character\n",
            {"", "", ""}},
        AuthorizeCase{"SmEmptyDevNum",
                      [] { return devctl_xml_set_authorized_sm("", 1, "1-1:1.0", "usb-storage"); },
                      -1,
                      "devctl_xml_set_authorized_sm: dev_num is NULL or empty\n",
                      {"", "", ""}},
        AuthorizeCase{"SmEmptyDriverBeforeBadInterface",
                      [] { return devctl_xml_set_authorized_sm("1-1", 1, "1-1:1.0;", ""); },
                      -1,
                      "devctl_xml_set_authorized_sm: invalid driver_name\n",
                      {"", "", ""}},
        AuthorizeCase{"SmDriverWithSlashRefused",
                      [] { return devctl_xml_set_authorized_sm("1-1", 1, "1-1:1.0", "usb/../x"); },
                      -1,
                      "devctl_xml_set_authorized_sm: driver_name contains invalid characters\n",
                      {"", "", ""}},
        AuthorizeCase{
            "SmInterfaceWithSemicolonRefused",
            [] { return devctl_xml_set_authorized_sm("1-1", 1, "1-1:1.0;", "usb-storage"); },
            -1,
            "devctl_xml_set_authorized_sm: dev_sub_num contains invalid characters\n",
            {"", "", ""}},
        AuthorizeCase{"SmAbsentInterface",
                      [] { return devctl_xml_set_authorized_sm("1-1", 1, nullptr, "usb-storage"); },
                      -1,
                      "devctl_xml_set_authorized_sm: invalid dev_sub_num\n",
                      {"", "", ""}},
        AuthorizeCase{
            "SmMissingDeviceStillRebinds",
            [] { return devctl_xml_set_authorized_sm("9-9", 1, "1-1:1.0", "usb-storage"); },
            -1,
            "devctl_xml_set_authorized_sm, open authorized path failed\n",
            {"", "1-1:1.0", "1-1:1.0"}},
        AuthorizeCase{"SmMissingDriverIsOnlyReported",
                      [] { return devctl_xml_set_authorized_sm("1-1", 1, "1-1:1.0", "nodriver"); },
                      0,
                      "devctl_xml_set_authorized_sm, open unbind path failed\n"
                      "devctl_xml_set_authorized_sm, open bind path failed\n",
                      {"1", "", ""}}),
    [](const testing::TestParamInfo<AuthorizeCase>& info) { return info.param.name; });

// The counterpart of SmUnderscoreRefused: the same device name passes the plain call's character
// check. Status 10 is result 0 after the shift in run().
TEST_F(UsbAuthorize, UnderscoreIsAcceptedWithoutRebind) {
  auto r = run([] { return devctl_xml_set_authorized("1-1_2", 0); });
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(file("usb/1-1_2/authorized"), "0");
}

TEST_F(UsbAuthorize, FailedWriteIsReported) {
  // Writing to /dev/full fails with ENOSPC, as a refusing attribute would.
  sb.bind("/dev/full", std::string(drivers) + "usb/1-1/authorized");
  // The open succeeds here and the write itself fails, which is a different path and message from
  // the missing device 9-9.
  auto r = run([] { return devctl_xml_set_authorized("1-1", 1); });
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "devctl_xml_set_authorized: write failed\n");

  // With a driver to rebind, the failed write still gives -1 (status 9), yet unbind and bind are
  // carried out. Both files were empty until now, since the plain call above does not touch them.
  r = run([] { return devctl_xml_set_authorized_sm("1-1", 1, "1-1:1.0", "usb-storage"); });
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "devctl_xml_set_authorized_sm, write to authorized failed\n");
  EXPECT_EQ(file("usb-storage/unbind"), "1-1:1.0");
  EXPECT_EQ(file("usb-storage/bind"), "1-1:1.0");
}

TEST(CurrentTime, IsTheLocalTimeOfTheCall) {
  auto format = [](std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  // The clock may tick over to the next second during the call, so it is read on both sides and a
  // match with either reading passes.
  std::time_t before = std::time(nullptr);
  std::optional<std::string> now = devctl::devctl_current_time();
  std::time_t after = std::time(nullptr);
  // Must stop the test here, because the lines below dereference the optional.
  ASSERT_TRUE(now);
  // Ten characters of date, one space and eight of time make 19.
  EXPECT_EQ(now->size(), 19u);
  EXPECT_TRUE(*now == format(before) || *now == format(after)) << *now;
}

}  // namespace
