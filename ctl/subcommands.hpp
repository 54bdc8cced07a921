// The subcommands of halvoctl, one source file each. Each takes the parsed options and gives the
// program's exit status.
#pragma once

#include "ctl/output.hpp"

namespace ctl {

// The module, the whitelist database, the service's pending work and the device policy.
int status(const Options& opts);
// Every whitelist row (or those under `opts.paths`) checked against the disk.
int verify(const Options& opts);
// Everything known about the one file `opts.paths[0]`.
int why(const Options& opts);

// halvoctl's command line: the subcommand, then its options and paths.
int run_halvoctl(int argc, char** argv);

}  // namespace ctl
