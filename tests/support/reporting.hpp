// How messages are reported, set by a test for one scope only.
#pragma once

#include "util/report.hpp"

namespace testsupport {

// Sets `reporting` for as long as the object lives, then sets back what was in force before it,
// also when a failed assertion leaves the scope early: diagnostics a test turned on never reach
// the next test. Outside every guard a test binary reports as a program's main would before
// choosing (util::Reporting{}). In the test process the setting is changed only through these
// guards, which is how a guard knows what was in force; a child process may set its own.
class ScopedReporting {
 public:
  explicit ScopedReporting(const util::Reporting& reporting);
  ScopedReporting(const ScopedReporting&) = delete;
  ScopedReporting& operator=(const ScopedReporting&) = delete;
  ~ScopedReporting();

  // Changes the setting for the rest of the guard's life.
  void set(const util::Reporting& reporting);

 private:
  util::Reporting before_;
};

}  // namespace testsupport
