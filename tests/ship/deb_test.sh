#!/usr/bin/env bash
# The .deb on the machine itself: built with `cpack -G DEB`, its dependencies checked against the
# libraries the programs load, installed with `dpkg -i`, used, installed again over a database
# that holds data, and purged. The machine is left as it was: the test refuses to run where
# halvo-utils is installed or /etc/halvo exists, and removes what the package leaves behind.
# Usage: deb_test.sh BUILD_DIR
set -uo pipefail
build=$1
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "dpkg -i needs root"
for tool in dpkg dpkg-deb dpkg-query cpack; do
  command -v $tool >/dev/null || skip "no $tool on this machine"
done
if dpkg-query -W -f='${Status}' halvo-utils 2>/dev/null | grep -q 'installed'; then
  skip "halvo-utils is installed on this machine; not replacing it"
fi
[[ -e /etc/halvo || -L /etc/halvo ]] && skip "/etc/halvo exists on this machine; not touching it"

source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

out=$(mktemp -d /tmp/halvo-deb.XXXXXX)
installed=0
cleanup() {
  ((installed)) && dpkg --purge halvo-utils >/dev/null 2>&1
  # What the purge keeps (the database made by postinst) was not there before the test.
  rm -rf /etc/halvo "$out"
}
trap cleanup EXIT

# dpkg waits for nobody: retry while another dpkg or apt holds its lock.
dpkg_retry() {
  local i
  for i in $(seq 30); do
    "$@" >"$out/dpkg.log" 2>&1 && return 0
    grep -q 'lock' "$out/dpkg.log" || break
    sleep 2
  done
  cat "$out/dpkg.log"
  return 1
}

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
  cat "$out/cpack.log"
  exit 1
}
deb=$(ls "$out"/halvo-utils_*.deb 2>/dev/null | head -n 1)
[[ -f $deb ]] || { echo "FAIL: cpack made no .deb"; exit 1; }

# Every library a program loads comes from a package the .deb depends on, and the postinst's
# sqlite3 command too.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
needed=sqlite3
for p in halvo-init halvo-wlinit halvo-dinit halvoctl; do
  for so in $(objdump -p "$build/bin/$p" | awk '$1 == "NEEDED" { print $2 }'); do
    lib=$(ldconfig -p | awk -v so="$so" '$1 == so { print $NF; exit }')
    [[ -n $lib ]] || { fail "$p needs $so, which is not on this machine"; continue; }
    # With /usr merged, dpkg knows a library under the path its package ships it at.
    real=$(readlink -f "$lib")
    pkg=
    for path in "$real" "${real#/usr}" "$lib" "/usr$lib"; do
      pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
      [[ -n $pkg ]] && break
    done
    [[ -n $pkg ]] || { fail "no package owns $lib ($so of $p)"; continue; }
    needed+=" $pkg"
  done
done
for pkg in $(tr ' ' '\n' <<<"$needed" | sort -u); do
  grep -qx "$pkg" <<<"$depends" || fail "Depends lacks $pkg (has: $(xargs <<<"$depends"))"
done
[[ $(dpkg-deb -f "$deb" Section) == admin ]] || fail "section is not admin"

# A fresh install.
dpkg_retry dpkg -i "$deb" || { echo "FAIL: dpkg -i"; exit 1; }
installed=1
expect_eq "package status" "install ok installed" "$(dpkg-query -W -f='${Status}' halvo-utils)"
usage=$(/usr/sbin/halvo-init --help)
expect_eq "halvo-init --help exit status" 1 "$?"
expect_eq "halvo-init --help first line" "Usage: halvo-init --set-xattr PATH" "$(head -n 1 <<<"$usage")"
expect_eq "halvo-init --help lines" 15 "$(wc -l <<<"$usage")"
/usr/sbin/halvo-dinit --help >/dev/null
expect_eq "halvo-dinit --help exit status" 1 "$?"
# On the fresh install: the new database, no policy yet, and nothing to differ.
expect_eq "halvoctl verify on the new database" "0 rows checked, 0 differ" "$(/usr/sbin/halvoctl verify)"
/usr/sbin/halvoctl status --json >/dev/null
expect_eq "halvoctl status exit status" 0 "$?"
# halvo-wlinit must at least load all its libraries; on a machine without the module it asks
# the database and finds nothing to do or reports it, and always exits 0.
ldd /usr/sbin/halvo-wlinit | grep -q 'not found' && fail "halvo-wlinit misses a library"

db=/etc/halvo/db/whlist.db
expect_eq "database made by postinst: mode" 600 "$(mode $db)"
expect_eq "relabel status of the new database" 0 "$(sqlite3 $db 'select relabel from relabel_status')"
expect_eq "tables of the new database" \
  "exectl_whlist exectl_whlist_vok filepro_whlist filepro_whlist_vok kmodpro_whlist kmodpro_whlist_vok objects_list relabel_status" \
  "$(sqlite3 $db "select name from sqlite_master where type='table' order by name" | xargs)"
for d in db devctl tmp; do expect_eq "/etc/halvo/$d" 700 "$(mode /etc/halvo/$d)"; done
[[ -f /usr/share/halvo-utils/data/readonly_list ]] || fail "special lists not installed"
if command -v systemd-analyze >/dev/null; then
  for unit in halvo-wlinit halvo-dinit; do
    verify=$(systemd-analyze verify "/usr/lib/systemd/system/$unit.service" 2>&1)
    expect_eq "systemd-analyze verify of the installed $unit.service" "" "$verify"
  done
fi
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man8/halvo-init.8 2>&1 >/dev/null)
expect_eq "man --warnings on the installed halvo-init(8)" "" "$warnings"

# Installing again keeps a database that holds data, byte for byte.
sqlite3 $db "insert into exectl_whlist values ('/usr/bin/x', 'h', 'program', 'trusted');
             update relabel_status set relabel=1"
before=$(stat -c '%i %s %Y' $db; sha256sum $db)
dpkg_retry dpkg -i "$deb" || fail "dpkg -i over the installed package"
expect_eq "database after a second install" "$before" "$(stat -c '%i %s %Y' $db; sha256sum $db)"

# Purging removes the programs and keeps the administrator's database.
dpkg_retry dpkg --purge halvo-utils || fail "dpkg --purge"
installed=0
dpkg-query -W -f='${Status}' halvo-utils 2>/dev/null | grep -q 'ok installed' && fail "still installed"
for f in /usr/sbin/halvo-init /usr/sbin/halvo-wlinit /usr/sbin/halvo-dinit \
  /usr/lib/systemd/system/halvo-wlinit.service /usr/lib/systemd/system/halvo-dinit.service \
  /usr/share/halvo-utils; do
  [[ -e $f ]] && fail "$f left after purge"
done
[[ -f $db ]] || fail "purge removed the database"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "the .deb installs, works, keeps the database and purges cleanly"
