// Typing and digesting files on several threads, with the results handed back strictly in input
// order (util::OrderedWork): a scan list written from them is the same, byte for byte, as one
// written by a single thread.
#pragma once

#include <optional>
#include <string>

#include "util/ordered_work.hpp"
#include "util/vouched.hpp"

namespace whitelist {

// One input line and what was found out about the file it names.
struct ScanJob {
  std::string line;
  int type = -1;
  std::optional<std::string> digest;
  // What the line's writer vouched for (util/vouched.hpp), when it did; a file that is no longer
  // that one is `refused`, and gives no line.
  std::optional<util::Vouched> vouched;
  bool refused = false;
};

using OrderedScan = util::OrderedWork<ScanJob>;

// The number of threads a scan digests on: one per online processor.
unsigned scan_threads();

}  // namespace whitelist
