// Where the service's messages go: records with a log site to the module's log (halvo_log_v2,
// under the file name "HalvoWhlistInitProc"), debug traces (the shutdown inhibitor's three lines)
// to the framework's message log, which writes them to standard error unless its logging rules
// silence them, and errors and diagnostics straight to standard error, always.
#pragma once

#include "util/report.hpp"

namespace wlinit {

// The source lines that these two records of the module's log have always carried.
inline constexpr int kStatusLogLine = 553;
inline constexpr int kBeginLogLine = 882;

// Diagnostics and debug traces on, through the destinations above.
util::Reporting service_reporting();

}  // namespace wlinit
