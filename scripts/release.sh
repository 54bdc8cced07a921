# shellcheck shell=bash disable=SC2034
# What differs between the Debian releases this project supports, in one place; sourced by
# scripts/install-deps and scripts/fuzz. Sets `release` (the machine's code name), `clang` (the
# version of the release's clang and its sanitizer and libFuzzer runtime, which build-fuzz uses)
# and `release_packages` (what the release needs besides the common list).
# shellcheck source=/dev/null
. /etc/os-release
release=${VERSION_CODENAME:-}
case $release in
  bookworm) # Debian 12: systemd.pc is in systemd itself.
    clang=14
    release_packages=() ;;
  trixie) # Debian 13: systemd.pc, which the package build reads, is in systemd-dev.
    clang=19
    release_packages=(systemd-dev) ;;
  *)
    echo "${0##*/}: Debian 12 (bookworm) and Debian 13 (trixie) are supported," \
      "not ${PRETTY_NAME:-this system}" >&2
    exit 1 ;;
esac
