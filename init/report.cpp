/*
 * Prints loader messages on standard error: unconditionally for the service, for other callers
 * only while diagnostics are enabled.
 */
#include "init/report.hpp"

#include <cstdarg>
#include <cstdio>

#include "label/diag.hpp"

namespace init {

void report(const LoadContext& ctx, const char* format, ...) {
  if (ctx.caller != Caller::service && !label::diagnostics_enabled()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace init
