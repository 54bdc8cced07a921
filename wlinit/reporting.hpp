// Where the service's messages go: records with a log site to the module's log (halvo_log_v2,
// under the file name "HalvoWhlistInitProc"), diagnostics to the framework's message log, which
// writes them to standard error, and the rest straight to standard error.
#pragma once

#include "util/report.hpp"

namespace wlinit {

// The source lines that these two records of the module's log have always carried.
inline constexpr int kStatusLogLine = 553;
inline constexpr int kBeginLogLine = 882;

// Diagnostics on, through the destinations above.
util::Reporting service_reporting();

}  // namespace wlinit
