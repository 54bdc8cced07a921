// Scan lists: for each program, library, script and kernel-module file named in an input list,
// a line "digest path type", in the reverse order of the input lines. halvo-init --scan and the
// halvo-wlinit scan workers write them with the same code.
#pragma once

#include <string>

#include "init/whitelist_loaders.hpp"
#include "util/progress.hpp"

namespace init {

// Writes the scan list of `input` to `output`, replacing it as a whole; writes nothing when no
// line qualifies. With `ctx.rootmnt` only lines beginning with it are taken and each digest is
// over the path without it. A failure to write the output is reported (for halvo-init only with
// --debug) and leaves any old file in place. The files are typed and digested on `threads`
// threads; the list is the same whatever their number.
// Each file taken counts once on `progress`, when given.
void halvo_whlist_printf(const LoadContext& ctx, const std::string& input,
                         const std::string& output, unsigned threads = 1,
                         util::Progress* progress = nullptr);

// halvo-init --scan INPUT -o DIR: writes the scan list of `input` to DIR/list_<last component
// of input>, digesting on every online processor. False, having done nothing, when `outdir` is
// empty or not a directory (the caller shows the usage).
bool scan_mode(const std::string& input, const std::string& outdir, const std::string& rootmnt);

}  // namespace init
