// Binding and unbinding in a sandbox whose usb driver directory holds plain files.
#include "devctl/usb_bind.hpp"

#include <gtest/gtest.h>

#include "tests/devctl/write_log.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/usb_driver.hpp"

namespace devctl {
namespace {

using devctl::testing::WriteLog;
using testsupport::RunResult;
using testsupport::Sandbox;

// Checks which driver files a bind or unbind step writes, in what order, and what it leaves behind
// when it fails. The fixture lays out the driver directory, run() performs one step in the sandbox
// while a WriteLog watches, and the tests compare the log, the messages and the files. The last
// two tests do without the fixture: one needs the directory to be absent, the other calls the name
// check directly.
constexpr const char* kDriver = testsupport::kUsbDriver;

// A sandbox with the usb driver's bind and unbind files and device 1-1.2_a.
class UsbBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(box);
    // The device starts with "0" in its authorized file, so a later "1" can only come from the
    // step under test.
    testsupport::put_usb_driver(box, {"1-1.2_a"}, "0");
  }

  // Runs the bind step chrooted; its result becomes the exit status, the order of writes
  // its standard output.
  RunResult run(std::string dev_num, int bind, int authorise) const {
    return box.run_fn([=] {
      // Has to exist before the call, since inotify reports only what happens after a watch is
      // added. Watches do not reach into subdirectories, so the driver directory ("") and the
      // device's own directory are each named.
      WriteLog log(kDriver, {"", "1-1.2_a"});
      int result = devctl_xml_write_bind_unbind(dev_num.c_str(), bind, authorise);
      // The log lives in the sandboxed process, so printing it is how the order of writes gets
      // back to the test.
      for (const std::string& w : log.writes()) std::printf("%s\n", w.c_str());
      return result == 0 ? 0 : 1;
    });
  }

  std::string file(const char* rel) const { return testsupport::usb_driver_file(box, rel); }

  Sandbox box;
};

TEST_F(UsbBindTest, BindThenAuthorise) {
  RunResult r = run("1-1.2_a", 1, 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bind\n1-1.2_a/authorized\n");
  EXPECT_EQ(file("bind"), "1-1.2_a");
  EXPECT_EQ(file("1-1.2_a/authorized"), "1");
  EXPECT_EQ(file("unbind"), "");
}

TEST_F(UsbBindTest, BindWithoutAuthorising) {
  RunResult r = run("1-1.2_a", 1, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bind\n");
  EXPECT_EQ(file("1-1.2_a/authorized"), "0");
}

// The authorise flag is set here, yet the log shows a single write and no authorized entry.
TEST_F(UsbBindTest, UnbindIgnoresAuthorise) {
  RunResult r = run("1-1.2_a", 0, 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unbind\n");
  EXPECT_EQ(file("unbind"), "1-1.2_a");
  EXPECT_EQ(file("bind"), "");
}

TEST_F(UsbBindTest, RefusedNamesWriteNothing) {
  struct Case {
    std::string dev_num;
    const char* message;
  };
  const Case cases[] = {
      {"", "devctl_xml_write_bind_unbind: dev_num is invalid\n"},
      {"1-1:1.0", "devctl_xml_write_bind_unbind: dev_num contains invalid character\n"},
      {"../1-1.2_a", "devctl_xml_write_bind_unbind: dev_num contains invalid character\n"},
      {"1-1 2", "devctl_xml_write_bind_unbind: dev_num contains invalid character\n"},
      {"1-1\n", "devctl_xml_write_bind_unbind: dev_num contains invalid character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_num);
    // Both directions must refuse the name with the same message, before either file is opened for
    // writing.
    for (int bind : {0, 1}) {
      RunResult r = run(c.dev_num, bind, 1);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(r.out, "");
    }
  }
  // run() takes a std::string, which cannot hold a null pointer, so this case calls the function
  // itself.
  RunResult r =
      box.run_fn([] { return devctl_xml_write_bind_unbind(nullptr, 1, 1) == -1 ? 0 : 1; });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "devctl_xml_write_bind_unbind: dev_num is invalid\n");
}

// Device 2-1 has no directory. The bind comes first and is not undone when opening the authorized
// file fails, so the bind file keeps the name although the result is a failure.
TEST_F(UsbBindTest, MissingAuthorizedFileFailsAfterTheBind) {
  RunResult r = run("2-1", 1, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "devctl_xml_write_bind_unbind: open sys_authorize failed\n");
  EXPECT_EQ(r.out, "bind\n");
  EXPECT_EQ(file("bind"), "2-1");
  EXPECT_FALSE(box.exists(std::string(kDriver) + "/2-1/authorized")) << "authorized was created";
}

TEST(UsbBind, MissingDriverDirectory) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  RunResult r = box.run_fn([] {
    int bind = devctl_xml_write_bind_unbind("1-1", 1, 1);
    int unbind = devctl_xml_write_bind_unbind("1-1", 0, 0);
    return bind == -1 && unbind == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "devctl_xml_write_bind_unbind: write usb bind file failed\n"
            "devctl_xml_write_bind_unbind: write usb unbind file failed\n");
}

TEST(UsbDevNum, CharacterRule) {
  EXPECT_TRUE(usb_dev_num_allowed("AZaz09-._"));
  // An empty name has no forbidden character and passes; the bind step turns it away with a check
  // of its own.
  EXPECT_TRUE(usb_dev_num_allowed(""));
  // The explicit length 2 keeps the NUL inside the view; built from the literal alone, it would
  // end after "1" and be allowed.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "1/2", "1 2", "1:2", "1\\2", "1*", "\xc3\xa9", std::string_view("1\0", 2)}) {
    EXPECT_FALSE(usb_dev_num_allowed(bad)) << bad;
  }
}

}  // namespace
}  // namespace devctl
