// The reporting guard: the setting holds inside its scope, and what was in force before comes
// back when the scope ends, by a failed assertion too and through nested guards.
#include "tests/support/reporting.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "util/report.hpp"

namespace testsupport {
namespace {

// What a diagnostic reported now writes to standard error.
std::string diagnostic_shown() {
  Capture captured;
  util::report(util::Kind::diagnostic, "detail\n");
  return captured.take();
}

std::vector<std::string> written;
void collect(util::Kind, const util::LogSite*, std::string_view text) {
  written.emplace_back(text);
}

TEST(ScopedReporting, DiagnosticsAreOffAgainAfterAFailedAssertion) {
  ASSERT_EQ(diagnostic_shown(), "");
  EXPECT_FATAL_FAILURE(
      {
        ScopedReporting diagnostics({.diagnostics = true});
        ASSERT_EQ(diagnostic_shown(), "detail\n");
        ASSERT_TRUE(false) << "stopped with diagnostics on";
      },
      "stopped with diagnostics on");
  EXPECT_EQ(diagnostic_shown(), "");
}

TEST(ScopedReporting, AnInnerGuardGivesBackTheOuterSetting) {
  written.clear();
  {
    ScopedReporting outer({.diagnostics = true, .write = &collect});
    {
      ScopedReporting inner({});
      EXPECT_EQ(diagnostic_shown(), "");
      inner.set({.diagnostics = true});
      EXPECT_EQ(diagnostic_shown(), "detail\n");
    }
    EXPECT_EQ(diagnostic_shown(), "");  // to the outer guard's writer
    EXPECT_EQ(written, std::vector<std::string>{"detail\n"});
  }
  EXPECT_EQ(diagnostic_shown(), "");
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
}  // namespace testsupport
