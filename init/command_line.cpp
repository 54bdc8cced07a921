#include "init/command_line.hpp"

#include <getopt.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "init/from_whitelist.hpp"
#include "init/load_modes.hpp"
#include "label/label.hpp"
#include "label/special_lists.hpp"
#include "util/progress.hpp"
#include "util/report.hpp"
#include "whitelist/load_options.hpp"

namespace init {
namespace {

constexpr const char* kUsage =
    "Usage: halvo-init --set-xattr PATH\n"
    "\t halvo-init --rootmnt PATH1 --set-special -o PATH2\n"
    "\t halvo-init --scan PATH\n"
    "\t halvo-init --init-whlist PATH\n"
    "\t halvo-init --rootmnt PATH --from-whlist\n"
    "\t halvo-init --set-special\n"
    "\t --rootmnt: the rootmnt path\n"
    "\t --set-xattr: set label for fs\n"
    "\t --scan: scan system and set fs label\n"
    "\t --set-special: set special label from list file\n"
    "\t --init-whlist: initialize the whitelist\n"
    "\t --relabel-special: relabel special label from list file\n"
    "\t --from-whlist: set label from whitelist\n"
    "\t --debug: show debug info\n"
    "\t --help: show this info\n";

constexpr option kLongOptions[] = {
    {"rootmnt", required_argument, nullptr, 'm'},
    {"set-xattr", required_argument, nullptr, 'x'},
    {"scan", required_argument, nullptr, 'S'},
    {"set-special", no_argument, nullptr, 's'},
    {"relabel-special", no_argument, nullptr, 'R'},
    {"relabel-exectl", no_argument, nullptr, 'e'},
    {"init-whlist", no_argument, nullptr, 'i'},
    {"from-whlist", no_argument, nullptr, 'f'},
    {"debug", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct Options {
  std::string rootmnt;
  std::optional<std::string> set_xattr;
  std::optional<std::string> scan;
  std::string outdir;
  bool set_special = false;
  bool relabel_special = false;
  bool init_whlist = false;
  bool from_whlist = false;
  bool relabel_exectl = false;
  std::vector<std::string> files;
};

int usage() {
  std::fputs(kUsage, stdout);
  return 1;
}

// Labels a file, or every file of a directory listing, as an original file; with
// `relabel_exectl` the role and filepro fields keep their values.
void set_xattr_mode(const std::string& path, bool relabel_exectl) {
  // The line counts every file once for each field set.
  util::Progress progress("labelling");
  if (label::label_set_exectl_path(path, "original", &progress) < 0 || relabel_exectl) return;
  label::label_set_role_filepro_path(path, "none", "none", &progress);
}

// False when the command line asks for the usage.
bool parse(int argc, char** argv, Options& opts) {
  int c;
  while ((c = getopt_long(argc, argv, "o:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'm':
        opts.rootmnt = optarg;
        break;
      case 'x':
        opts.set_xattr = optarg;
        break;
      case 'S':
        opts.scan = optarg;
        break;
      case 'o':
        opts.outdir = optarg;
        break;
      case 's':
        opts.set_special = true;
        break;
      case 'R':
        opts.relabel_special = true;
        break;
      case 'e':
        opts.relabel_exectl = true;
        break;
      case 'i':
        opts.init_whlist = true;
        break;
      case 'f':
        opts.from_whlist = true;
        break;
      case 'd':
        util::set_reporting({.diagnostics = true});
        break;
      default:  // --help, -h, an unknown option or a missing argument
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) opts.files.emplace_back(argv[i]);
  return true;
}

}  // namespace

int run_halvo_init(int argc, char** argv) {
  Options opts;
  if (!parse(argc, argv, opts)) return usage();
  // The system the modes work on: its root is opened here once, and its database located once,
  // so that every list and table of the run reaches the same system.
  const whitelist::LoadOptions target = whitelist::LoadOptions::for_halvo_init(opts.rootmnt);
  // The first mode in this order runs; the others on the same command line are ignored.
  if (opts.set_xattr) {
    set_xattr_mode(*opts.set_xattr, opts.relabel_exectl);
  } else if (opts.scan) {
    if (!scan_mode(*opts.scan, opts.outdir, target)) return usage();
  } else if (opts.set_special) {
    label::set_special_mode(target.root, opts.relabel_exectl);
  } else if (opts.init_whlist) {
    init_whlist_mode(target, opts.files, opts.relabel_exectl);
  } else if (opts.relabel_special) {
    relabel_special_mode(target);
  } else if (opts.from_whlist) {
    from_whlist_mode(target);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace init
