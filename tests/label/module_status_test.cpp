/*
 * Checks how the module's state, version and process labels are read from kernel files, using
 * ordinary files in a sandbox in their place. Each test writes the entries it needs and then calls
 * the reader inside the sandbox, where the fixed /sys paths lead to those files. Results return as
 * an exit status, text through standard output.
 */
#include "label/module_status.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using testsupport::Sandbox;

constexpr const char* kHalvo = "/sys/kernel/security/halvo";

class ModuleStatus : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SYSTEM(box_); }
  void enable(bool on) { box_.write(std::string(kHalvo) + "/status", on ? "1\n" : "0\n"); }
  // Runs `fn` chrooted in the sandbox; its int result comes back as the exit status (+100 so
  // that small negative results survive).
  int in_box(const std::function<int()>& fn) {
    // An exit status holds 0 to 255: -2 travels as 98 and comes back as -2, while unshifted it
    // would arrive as 254.
    return box_.run_fn([&] { return fn() + 100; }).status - 100;
  }
  Sandbox box_;
};

TEST_F(ModuleStatus, DisabledAndEnabled) {
  EXPECT_EQ(in_box(label::module_is_disabled), 1) << "no status file";
  enable(true);
  EXPECT_EQ(in_box(label::module_is_disabled), 0);
  enable(false);
  EXPECT_EQ(in_box(label::module_is_disabled), 1);
}

TEST_F(ModuleStatus, StatusItems) {
  // The numbers are 10 plus their position, so a result shows which one was read. Items 7 and 8
  // give -2 although the file has numbers there; outside 0 to 11 the result is -1.
  box_.write(std::string(kHalvo) + "/module_status", "10 11 12 13 14 15 16 17 18 19 20 21\n");
  struct Case {
    int item;
    int result;
  } cases[] = {{0, 10}, {6, 16}, {7, -2}, {8, -2}, {9, 19}, {10, 20}, {11, 21}, {12, -1}, {-1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(in_box([&] { return label::module_status_get(c.item); }), c.result) << c.item;
  }
}

TEST_F(ModuleStatus, VersionIsAtMostEightCharacters) {
  EXPECT_EQ(in_box([] {
              std::string v;
              return label::module_version_read(v);
            }),
            -2);
  // Eight characters and a newline: the full version must come back without the newline.
  box_.write(std::string(kHalvo) + "/version", "1.2.3.45\n");
  auto r = box_.run_fn([] {
    std::string v;
    int rc = label::module_version_read(v);
    std::printf("%s", v.c_str());
    return rc;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.2.3.45");
  // A version entry that opens but cannot be read.
  ::unlink(box_.host(std::string(kHalvo) + "/version").c_str());
  // A directory can be opened for reading, but reading from it fails, even for root.
  box_.mkdir(std::string(kHalvo) + "/version");
  EXPECT_EQ(in_box([] {
              std::string v;
              return label::module_version_read(v);
            }),
            -3)
      << "a version that cannot be read";
}

// The process label files are the kernel's; a fixture directory is bound over /proc/<pid>/attr.
int read_own_label_over(const char* fixture_dir, std::string& out_text) {
  std::string attr = "/proc/" + std::to_string(getpid()) + "/attr";
  // The mount covers the calling process's own entry, so it must happen in the process that reads
  // the label. 99 marks a failed mount.
  if (mount(fixture_dir, attr.c_str(), nullptr, MS_BIND, nullptr) != 0) return 99;
  int rc = label::process_label_read(getpid(), out_text);
  std::printf("%s", out_text.c_str());
  return rc == 0 ? 0 : errno;
}

TEST_F(ModuleStatus, ProcessLabelPrefersTheModulesOwnEntry) {
  enable(true);
  // Both entries exist with different texts, so the output shows which was used. /fx2 has just the
  // general one, the fallback.
  box_.write("/fx1/tarq/current", "secadm:none:trusted\n");
  box_.write("/fx1/current", "other-lsm\n");
  box_.write("/fx2/current", "fallback\n");
  auto r = box_.run_fn([] {
    std::string s;
    return read_own_label_over("/fx1", s);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline stays part of the label.
  EXPECT_EQ(r.out, "secadm:none:trusted\n");
  r = box_.run_fn([] {
    std::string s;
    return read_own_label_over("/fx2", s);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "fallback\n");
  box_.write("/fx3/current", "");
  r = box_.run_fn([] {
    std::string s;
    return read_own_label_over("/fx3", s) != 0 ? 1 : 0;
  });
  EXPECT_EQ(r.status, 1) << "an empty label is a failure";
}

// With the status at 0 the read is refused with EOPNOTSUPP.
TEST_F(ModuleStatus, ProcessLabelNeedsTheModule) {
  enable(false);
  auto r = box_.run_fn([] {
    std::string s;
    return label::process_label_read(getpid(), s) == -1 && errno == EOPNOTSUPP ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
}

}  // namespace
