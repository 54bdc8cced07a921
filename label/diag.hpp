// Diagnostics of the whitelist code. halvo-init prints them only with --debug; halvo-wlinit
// always does.
#pragma once

namespace label {

void set_diagnostics(bool enabled);
bool diagnostics_enabled();
// Writes the formatted text to standard error when diagnostics are enabled.
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace label
