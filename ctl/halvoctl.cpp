// halvoctl's command line: `halvoctl SUBCOMMAND [OPTIONS] [PATH...]`.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ctl/subcommands.hpp"

namespace ctl {
namespace {

constexpr unsigned kMaxJobs = 1024;

constexpr option kLongOptions[] = {
    {"root", required_argument, nullptr, 'r'},
    {"json", no_argument, nullptr, 'j'},
    {"jobs", required_argument, nullptr, 'J'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// 1..kMaxJobs, or 0 for a text that is no such number.
unsigned parse_jobs(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < 1 ||
      value > kMaxJobs) {
    return 0;
  }
  return static_cast<unsigned>(value);
}

}  // namespace

int run_halvoctl(int argc, char** argv) {
  if (argc < 2) return usage_error();
  std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  int (*run)(const Options&) = command == "status"   ? status
                               : command == "verify" ? verify
                               : command == "why"    ? why
                                                     : nullptr;
  if (run == nullptr) return usage_error();

  Options opts;
  // getopt's own messages name the option that is wrong; the usage follows them.
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'r':
        opts.root = optarg;
        if (opts.root.empty()) return usage_error();
        break;
      case 'j':
        opts.json = true;
        break;
      case 'J':
        opts.jobs = parse_jobs(optarg);
        if (opts.jobs == 0 || run != verify) return usage_error();
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitOk;
      default:
        return usage_error();
    }
  }
  for (int i = optind; i < argc; ++i) opts.paths.emplace_back(argv[i]);
  return run(opts);
}

}  // namespace ctl
