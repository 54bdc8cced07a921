// halvo-init: labels files and builds the whitelist of the halvo security module.
#include "init/command_line.hpp"

int main(int argc, char** argv) { return init::run_halvo_init(argc, argv); }
