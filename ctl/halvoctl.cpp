// halvoctl's command line: `halvoctl SUBCOMMAND [OPTIONS] [OPERAND...]`.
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

// The letters are the cases run_halvoctl switches on. Only h and r are also short options, through
// the "hr" given to getopt_long; the rest work in their long form alone. The last entry ends the
// table.
constexpr option kLongOptions[] = {
    {"root", required_argument, nullptr, 'o'}, {"json", no_argument, nullptr, 'j'},
    {"jobs", required_argument, nullptr, 'J'}, {"dry-run", no_argument, nullptr, 'n'},
    {"recursive", no_argument, nullptr, 'r'},  {"prometheus", required_argument, nullptr, 'P'},
    {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0},
};

// The options a subcommand takes besides --help.
enum Accepts : unsigned {
  // Each value is a single bit, so that kCommands can combine them with | and run_halvoctl can
  // test them with &; a new one takes the next free bit, 64.
  kRoot = 1,
  kJson = 2,
  kJobs = 4,
  kDryRun = 8,
  kRecursive = 16,
  kPrometheus = 32
};

struct Command {
  std::string_view name;
  int (*run)(const Options&);
  unsigned accepts;
};

// The device commands act on the running system only: its kernel, sysfs and services.
constexpr Command kCommands[] = {
    {"status", status, kRoot | kJson},
    {"verify", verify, kRoot | kJson | kJobs | kPrometheus},
    {"why", why, kRoot | kJson},
    {"trust", trust, kRoot | kJson | kDryRun | kRecursive},
    {"image", image, kJson | kJobs | kDryRun},
    {"devices", devices, kJson},
    {"allow", allow, kDryRun},
    {"block", block, kDryRun},
    {"forget", forget, kDryRun},
    {"wireless", wireless, kJson | kDryRun},
    {"service", service, kDryRun},
    {"rfkill", rfkill, kDryRun},
    {"netif", netif, kDryRun},
    {"storage", storage, kDryRun},
    {"pci", pci, kDryRun},
};

// 1..kMaxJobs, or 0 for a text that is no such number.
unsigned parse_jobs(const char* text) {
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  // "8x" stops at the x and fails, as do an empty text, "0" and "1025". The minus is tested
  // separately because strtoul accepts it and wraps the value.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < 1 ||
      value > kMaxJobs) {
    // image reads 0 as no --jobs given, so the caller has to refuse it instead of passing it on.
    return 0;
  }
  return static_cast<unsigned>(value);
}

}  // namespace

int run_halvoctl(int argc, char** argv) {
  if (argc < 2) return usage_error();
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    // The loop does not stop at a match, so names in kCommands must be distinct: a later duplicate
    // would win.
    if (c.name == name) command = &c;
  }
  if (command == nullptr) return usage_error();

  Options opts;
  // getopt's own messages name the option that is wrong; the usage follows them. Operands may
  // stand before options, as in `halvoctl why PATH --json`.
  optind = 2;
  int c;
  // Each option is checked against the subcommand's accepts bits as it is read, so a subcommand
  // does not start with an option it does not take.
  while ((c = getopt_long(argc, argv, "hr", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        opts.root = optarg;
        if (opts.root.empty() || !(command->accepts & kRoot)) return usage_error();
        break;
      case 'j':
        opts.json = true;
        if (!(command->accepts & kJson)) return usage_error();
        break;
      case 'J':
        opts.jobs = parse_jobs(optarg);
        if (opts.jobs == 0 || !(command->accepts & kJobs)) return usage_error();
        break;
      case 'n':
        opts.dry_run = true;
        if (!(command->accepts & kDryRun)) return usage_error();
        break;
      case 'r':
        opts.recursive = true;
        if (!(command->accepts & kRecursive)) return usage_error();
        break;
      case 'P':
        opts.prometheus = optarg;
        if (opts.prometheus.empty() || !(command->accepts & kPrometheus)) return usage_error();
        break;
      // Ends at once: what follows --help is not looked at, but a wrong option before it has
      // already ended in the usage error.
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitOk;
      default:
        return usage_error();
    }
  }
  // GNU getopt_long moves operands behind the options as it reads, so optind now stands at the
  // first operand: "why PATH --json" leaves just PATH.
  for (int i = optind; i < argc; ++i) opts.paths.emplace_back(argv[i]);
  return command->run(opts);
}

}  // namespace ctl
