// Diagnostics of the loaders and the scan list writer: halvo-init prints them only with --debug,
// the service always.
#pragma once

#include "init/whitelist_loaders.hpp"

namespace init {

void report(const LoadContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace init
