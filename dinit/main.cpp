// halvo-dinit: registers the present devices with the device-control policy.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "dinit/init_devctl.hpp"

namespace {

[[noreturn]] void usage() {
  std::printf("Usage: \n");
  std::printf("\t halvo-dinit --init-devctl\n");
  std::printf("\t --help: show this info\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  static const option long_options[] = {
      {"init-devctl", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Every option but --init-devctl (help, or one the parser already complained about) ends in
  // the usage text, wherever it stands; registration runs once however often it is asked for.
  bool init = false;
  int opt;
  while ((opt = ::getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
    if (opt != 'd') usage();
    init = true;
  }
  if (!init) usage();
  dinit::init_devctl();
  return 0;
}
