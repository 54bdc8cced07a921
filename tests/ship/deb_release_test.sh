#!/usr/bin/env bash
# The Debian package built for another release than the machine's, as that release's own packages
# are built: scripts/package --release RELEASE into BUILD_DIR/deb-RELEASE, in a build root of the
# release (made by mmdebstrap once and kept there), by its compiler with no warning, its unit tests
# run by dh_auto_test, and its lintian with no error or warning but those the overrides explain.
# Its dependencies are the release's own library packages, as ${shlibs:Depends} names them there
# (Debian 13's carry the names of the move to 64-bit time), and no library named by hand.
# Usage: deb_release_test.sh BUILD_DIR RELEASE
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1
release=$2
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "the build root is entered with chroot, which needs root"
for tool in mmdebstrap unshare chroot setpriv dpkg-deb; do
  command -v $tool >/dev/null || skip "no $tool on this machine (scripts/install-deps installs it)"
done
# shellcheck source=expect.sh disable=SC2016
source "$here/expect.sh"

out=$build/deb-$release
started=$SECONDS
"$here/../../scripts/package" --release "$release" "$out" || { echo "FAIL: scripts/package"; exit 1; }
echo "scripts/package --release $release took $((SECONDS - started)) s"
echo "--- lintian of $release"
cat "$out/lintian.log"
deb=$(ls "$out"/halvo-utils_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

# The dependencies that debian/control names itself: only sqlite3 and the helpers' substitution.
expect_eq "dependencies in debian/control" 'sqlite3, ${misc:Depends}, ${shlibs:Depends},' \
  "$(sed -n 's/^Depends: *//p' "$here/../../debian/control")"
# Every library package the programs need is one the build root holds: the release's own name.
root=$out/root
names=$(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*//; s/ //g' | grep .)
for name in $names; do
  [[ $(chroot "$root" dpkg-query -W -f '${db:Status-Abbrev}' "$name" 2>/dev/null) == "ii " ]] ||
    fail "$release has no installed package $name, which the .deb depends on"
done
if [[ $release == trixie ]]; then
  for name in libssl3t64 libqt5core5t64; do
    grep -qx "$name" <<<"$names" || fail "no dependency on $name, Debian 13's name of the library"
  done
fi
exit $((failures > 0))
