/*
 * Gates formatted messages to standard error behind one process-wide switch.
 */
#include "label/diag.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace label {
namespace {
// Atomic, so threads may read it during a change; starts off.
std::atomic<bool> enabled{false};
}

void set_diagnostics(bool on) { enabled = on; }

bool diagnostics_enabled() { return enabled; }

void diag(const char* format, ...) {
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace label
