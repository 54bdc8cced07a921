// A stand-in lsblk for the sandbox: it appends each call's arguments to /tmp/lsblk.calls, each
// in brackets so that word boundaries show, and prints the output that the test placed under
// /etc/lsblk: "inverse" for the inverse tree, "pairs" for the hot-plug list, and
// "mounts/<kernel name>" for one device's mount points.
#pragma once

#include <string>

#include "tests/support/sandbox.hpp"

namespace devctl_test {

inline constexpr const char* lsblk_script = R"(#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done >> /tmp/lsblk.calls
echo >> /tmp/lsblk.calls
case "$1" in
  --inverse) cat /etc/lsblk/inverse ;;
  -Po) cat /etc/lsblk/pairs ;;
  -o) f="/etc/lsblk/mounts/${3#/dev/}"
      if [ -f "$f" ]; then cat "$f"; else echo "lsblk: $3: not a block device" >&2; exit 32; fi ;;
esac
)";

// Binds the stand-in over /usr/bin/lsblk inside `sb`; the script itself lives in `dir`.
inline void install_lsblk(const testsupport::Sandbox& sb, const testsupport::TempDir& dir) {
  testsupport::write_file(dir / "lsblk", lsblk_script, 0755);
  sb.bind(dir / "lsblk", "/usr/bin/lsblk");
}

}  // namespace devctl_test
