// Scan lists: for each program, library, script and kernel-module file named in an input list,
// a line "digest path type", in the reverse order of the input lines. halvo-init --scan and the
// halvo-wlinit scan workers write them with the same code.
#pragma once

#include <string>

#include "util/progress.hpp"
#include "whitelist/load_options.hpp"

namespace whitelist {

// Writes the scan list of `input` to `output`, replacing it as a whole; writes nothing when no
// line qualifies. Under the prefix of `options.root` only lines beginning with it are taken and
// each digest is over the path without it. A failure to write the output is reported and leaves any
// old file in place. The files are typed and digested on `threads` threads; the list is the same
// whatever their number. Memory stays the same whatever the number of lines: all but the last
// megabyte of them wait in an unnamed file in the output's directory, which so needs room for the
// list twice. Each file taken counts once on `progress`, when given.
void halvo_whlist_printf(const LoadOptions& options, const std::string& input,
                         const std::string& output, unsigned threads = 1,
                         util::Progress* progress = nullptr);

}  // namespace whitelist
