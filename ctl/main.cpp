// halvoctl: shows and checks the state the halvo programs built.
#include "ctl/subcommands.hpp"

int main(int argc, char** argv) { return ctl::run_halvoctl(argc, argv); }
