// A stand-in lsblk for the sandbox: it appends each call's arguments to /tmp/lsblk.calls, each
// in brackets so that word boundaries show, and prints the output that the test placed under
// /etc/lsblk: "inverse" for the inverse tree, "pairs" for the hot-plug list, and
// "mounts/<kernel name>" for one device's mount points. The tree is written with box drawing;
// like lsblk, the stand-in draws it in ASCII under --ascii or in a locale that is not UTF-8.
#pragma once

#include <string>

#include "tests/support/sandbox.hpp"

namespace devctl_test {

inline constexpr const char* lsblk_script = R"sh(#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done >> /tmp/lsblk.calls
echo >> /tmp/lsblk.calls
case "$1" in
  --inverse)
    ascii=
    case " $* " in *" --ascii "*) ascii=1 ;; esac
    [ "$(locale charmap 2>/dev/null)" = UTF-8 ] || ascii=1
    if [ -n "$ascii" ]; then
      LC_ALL=C sed 's/\xe2\x94\x9c\xe2\x94\x80/|-/g; s/\xe2\x94\x94\xe2\x94\x80/`-/g; s/\xe2\x94\x82/|/g' /etc/lsblk/inverse
    else
      cat /etc/lsblk/inverse
    fi ;;
  -Po) cat /etc/lsblk/pairs ;;
  -o) f="/etc/lsblk/mounts/${3#/dev/}"
      if [ -f "$f" ]; then cat "$f"; else echo "lsblk: $3: not a block device" >&2; exit 32; fi ;;
esac
)sh";

// Binds the stand-in over /usr/bin/lsblk inside `sb`; the script itself lives in `dir`.
inline void install_lsblk(const testsupport::Sandbox& sb, const testsupport::TempDir& dir) {
  testsupport::write_file(dir / "lsblk", lsblk_script, 0755);
  sb.bind(dir / "lsblk", "/usr/bin/lsblk");
}

}  // namespace devctl_test
