// The one way a test skips when its sandbox could not be made: the sandbox says why.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Skips the test, with the reason, unless `box` (a testsupport::Sandbox or a fixture built on
// one) is ready. The empty branch keeps an `else` after the macro bound to the caller's `if`.
#define REQUIRE_SYSTEM(box)                                           \
  if (const std::string& halvo_why_unavailable = (box).unavailable(); \
      halvo_why_unavailable.empty()) {                                \
  } else                                                              \
    GTEST_SKIP() << halvo_why_unavailable
