// The command line of halvo-init: one mode per run, chosen from the options.
#pragma once

namespace init {

// Parses the options, runs the chosen mode and gives the exit status: 0 after any mode, 1 after
// the usage text.
int run_halvo_init(int argc, char** argv);

}  // namespace init
