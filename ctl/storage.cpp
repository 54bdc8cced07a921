// halvoctl storage reattach: USB mass-storage devices taken through their driver again while a
// hot-plug disk is not mounted.
#include "devctl/storage.hpp"

#include <cstdio>

#include "ctl/subcommands.hpp"

namespace ctl {

int storage(const Options& opts) {
  if (opts.paths.size() != 1 || opts.paths[0] != "reattach") return usage_error();
  int r =
      devctl::devctl_usb_storage_reattach(opts.dry_run ? devctl::Act::dry_run : devctl::Act::run);
  if (r != 0) {
    std::fprintf(stderr, "halvoctl: the USB storage devices were not reattached\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace ctl
