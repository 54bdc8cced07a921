#!/usr/bin/env bash
# The .deb on a booted Debian 12 system with the real systemd, logind and D-Bus: a minimal root
# made with mmdebstrap (once, kept in BUILD_DIR/booted/root-cache and reused while the package
# needs the same packages), copied, the freshly packed .deb installed in it with dpkg -i, and
# booted with systemd-nspawn. Only the module is a stand-in: a tmpfs on /sys/kernel/security with
# a directory holding `status` and `device_info` bound at /sys/kernel/security/halvo, and a USB
# driver directory bound at /sys/bus. booted/checks.sh records inside what the units did and
# powers the container off; this script judges the record and prints it.
# Usage: booted_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(dirname "${BASH_SOURCE[0]}")
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "building and booting a container needs root"
for tool in mmdebstrap systemd-nspawn dpkg-buildpackage dh lintian dpkg-deb sqlite3 openssl getfattr setfattr timeout; do
  command -v $tool >/dev/null || skip "no $tool on this machine (scripts/install-deps installs it)"
done

# shellcheck source=expect.sh
source "$here/expect.sh"

top=$build/booted
cache=$top/root-cache
run=$top/run
rm -rf "$run"
mkdir -p "$run"/{pkg,results,security} "$run/sys-bus/usb/drivers/usb"
# Kept after a failure, to look into; removed after a pass.
finish() {
  if ((failures)); then
    echo "$failures failure(s); the container's files are in $run"
    exit 1
  fi
  rm -rf "$run"
  echo "the package works on a booted system"
}
log_tail() {  # file
  echo "--- last lines of $1:"
  tail -n 40 "$1"
}

"$here/../../scripts/package" "$build/deb" >"$run/package.log" 2>&1 || { log_tail "$run/package.log"; exit 1; }
deb=$(ls "$build"/deb/halvo-utils_*.deb)

# The root holds what the package depends on (its first choice of each alternative) and what a
# booted system with logind needs.
packages=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/ //g' | grep . |
  sort -u | paste -sd, -)
packages="systemd,systemd-sysv,dbus,$packages"
if [[ $(cat "$cache/.packages" 2>/dev/null) != "$packages" ]]; then
  rm -rf "$cache" "$cache.new"
  echo "building a Debian 12 root with $packages"
  mmdebstrap --variant=minbase --include="$packages" bookworm "$cache.new" >"$run/mmdebstrap.log" 2>&1 ||
    { log_tail "$run/mmdebstrap.log"; rm -rf "$cache.new"; skip "mmdebstrap could not build the root (no network or mirror?)"; }
  echo "$packages" >"$cache.new/.packages"
  mv "$cache.new" "$cache"
fi
root=$run/root
cp -a "$cache" "$root"

nspawn=(systemd-nspawn --quiet --register=no --keep-unit --directory="$root")
"${nspawn[@]}" /bin/true >"$run/probe.log" 2>&1 ||
  { log_tail "$run/probe.log"; rm -rf "$run"; skip "systemd-nspawn cannot start a container here"; }

# --- before the boot -----------------------------------------------------------------------------
install -D -m 0755 "$here/booted/checks.sh" "$root/usr/local/lib/halvo-booted/checks.sh"
install -D -m 0644 "$here/booted/halvo-booted-checks.service" \
  "$root/etc/systemd/system/halvo-booted-checks.service"
"${nspawn[@]}" --bind-ro="$here/booted/setup.sh:/setup.sh" --bind-ro="$deb:/halvo-utils.deb" \
  /bin/bash /setup.sh /halvo-utils.deb \
  >"$run/setup.log" 2>&1 || { log_tail "$run/setup.log"; fail "setup in the container"; finish; }

# The module's state: enabled, and three devices, the first one known to the policy already.
echo 1 >"$run/security/status"
printf '%s\n' "1#1f#ab#Disk#Maker#SN01#1-1#0#" "2#2a#ab#(null)#Vendor#SN02#1-2#1#" \
  "3#3b#cd#Cam#(null)#SN03#1-3#0#" >"$run/security/device_info"
usb=$run/sys-bus/usb/drivers/usb
: >"$usb/bind"
: >"$usb/unbind"
for dev in 1-1 1-2 1-3; do
  mkdir "$usb/$dev"
  echo 0 >"$usb/$dev/authorized"
done
policy=$root/etc/halvo/devctl/devctl.xml
printf '%s' '<?xml version="1.0"?>' '<devctl_root><devctl_node dev_class="special">' \
  '<dev_pid>31</dev_pid><dev_vid>171</dev_vid><dev_serial>SN01</dev_serial>' \
  '<dev_display>Maker_Disk</dev_display><special_type>1</special_type><perm>1</perm>' \
  '</devctl_node></devctl_root>' >"$policy"
chmod 0600 "$policy"
setfattr -n security.halvo -v none:none:original "$policy"

# Two versions of a small package for the dpkg hook: a program and a script, the script changed.
pkgs=$run/pkgs
for version in 1 2; do
  p=$pkgs/hello-$version
  mkdir -p "$p/DEBIAN" "$p/opt/hello/bin"
  printf 'Package: hello-booted\nVersion: %s\nArchitecture: all\nMaintainer: tests <tests@localhost>\nDescription: a small package\n' \
    "$version" >"$p/DEBIAN/control"
  cp /usr/bin/true "$p/opt/hello/bin/hello"
  printf '#!/bin/sh\necho version %s\n' "$version" >"$p/opt/hello/bin/hello.sh"
  chmod 0755 "$p/opt/hello/bin/hello.sh"
  dpkg-deb --root-owner-group --build "$p" "$pkgs/hello_$version.deb" >/dev/null ||
    { fail "dpkg-deb"; finish; }
done

# --- the boot ------------------------------------------------------------------------------------
# No --private-network: with it nspawn lays sysfs over the binds below /sys. Nothing in the root
# configures a network. A passive console: with a pipe, systemd in the container ends at once.
started=$SECONDS
timeout 600 "${nspawn[@]}" --boot --console=passive \
  --tmpfs=/sys/kernel/security --bind="$run/security:/sys/kernel/security/halvo" \
  --bind="$run/sys-bus:/sys/bus" --bind="$run/results:/halvo-results" --bind-ro="$pkgs:/halvo-pkgs" \
  </dev/null >"$run/console.log" 2>&1 || fail "the container did not power off by itself (status $?)"
echo "booted, checked and powered off in $((SECONDS - started)) s"
r=$run/results
if [[ ! -f $r/finished ]]; then
  fail "the checks inside did not finish"
  log_tail "$run/console.log"
  [[ -f $r/boot.journal ]] && log_tail "$r/boot.journal"
  finish
fi
show() {  # title, file
  echo "--- $1"
  sed 's/^/  /' "$2"
}

# --- halvo-wlinit.service at boot ------------------------------------------------------------------
show "halvo-wlinit.service at boot" "$r/boot.wlinit"
show "rows after boot" "$r/boot.rows"
grep -qx 'Result=success' "$r/boot.wlinit" || fail "halvo-wlinit.service at boot did not succeed"
grep -qx 'ExecMainStatus=0' "$r/boot.wlinit" || fail "halvo-wlinit at boot did not exit 0"
exited=$(sed -n 's/^ExecMainExitTimestampMonotonic=//p' "$r/boot.wlinit")
reached=$(sed -n 's/^ActiveEnterTimestampMonotonic=//p' "$r/boot.multi-user")
((exited > 0 && exited <= reached)) ||
  fail "halvo-wlinit ended at $exited us, multi-user.target was reached at $reached us"
# The whitelist's digest: SM3 over the file's bytes followed by its path.
sm3() { { cat "${2:-$root$1}"; printf %s "$1"; } | openssl dgst -sm3 -r | cut -d' ' -f1; }
expected=$(for f in libsample.so.0:library prog:program tool.sh:script; do
  p=/opt/boot-app/${f%%:*}
  echo "$p $(sm3 "$p") ${f#*:} original"
done)
expect_eq "rows of the sample application at multi-user.target" "$expected" "$(cat "$r/boot.rows")"
expect_eq "relabel status after the boot" 1 "$(cat "$r/boot.status")"
expect_eq "/etc/halvo/tmp after the boot" "" "$(cat "$r/boot.tmp")"
expect_eq "/.exectl after the boot" absent "$(cat "$r/boot.exectl")"

# --- halvo-wlinit.service started on the live system --------------------------------------------------
show "logind's inhibitors while the service ran (one line per look)" "$r/start.inhibit-during"
show "logind's inhibitors after it" "$r/start.inhibit-after"
show "halvo-wlinit.service started" "$r/start.wlinit"
show "rows after it" "$r/start.rows"
[[ -s $r/start.inhibit-during ]] || fail "no halvo-wlinit inhibitor seen while the service ran"
while read -r line; do
  [[ $line =~ ^halvo-wlinit\ +0\ +root\ +[0-9]+\ +halvo-wlinit\ +shutdown\ +whlist\ init\ +block$ ]] ||
    fail "unexpected inhibitor line: $line"
done <"$r/start.inhibit-during"
grep -q halvo-wlinit "$r/start.inhibit-after" && fail "the inhibitor outlived the service"
expect_eq "systemd-inhibit --list after the run" "No inhibitors." "$(cat "$r/start.inhibit-after")"
grep -qx 'Result=success' "$r/start.wlinit" || fail "the started halvo-wlinit.service did not succeed"
grep -qx 'ExecMainStatus=0' "$r/start.wlinit" || fail "the started halvo-wlinit did not exit 0"
expect_eq "rows of the large scripts" \
  "$(for i in 1 2 3 4; do echo "/opt/slow-app/big-$i $(sm3 "/opt/slow-app/big-$i") script original"; done)" \
  "$(cat "$r/start.rows")"
expect_eq "relabel status after the started run" 1 "$(cat "$r/start.status")"
expect_eq "/etc/halvo/tmp after the started run" "" "$(cat "$r/start.tmp")"
expect_eq "/.exectl after the started run" absent "$(cat "$r/start.exectl")"
show "journal of halvo-wlinit.service" "$r/wlinit.journal"
denied='denied|not permitted|read-only file system|not supported|faile'
# systemd's own note when the container may not configure the loopback device of the unit's
# private network namespace (PrivateNetwork=); the unit's work is not touched by it.
loopback='^Failed to configure loopback network device, ignoring: Operation not permitted$'
grep -v "$loopback" "$r/wlinit.journal" | grep -iE "$denied" && fail "halvo-wlinit.service was refused something"
grep -iE "halvo.*($denied)|($denied).*halvo" "$r/boot.journal" | grep -v 'halvo-dinit\[' |
  grep -v 'Failed to configure loopback network device' &&
  fail "the journal shows a refusal around halvo"

# --- the dpkg hook: a package installed, then upgraded, with the real dpkg and systemd ---------
for version in 1 2; do
  show "dpkg -i hello_$version.deb" "$r/pkg$version.dpkg"
  show "rows of the package after the service ran" "$r/pkg$version.rows"
  show "halvoctl verify /opt/hello" "$r/pkg$version.verify"
  grep -q "halvo-dpkg-hook: 1 packages installed or upgraded" "$r/pkg$version.dpkg" ||
    fail "the hook did not follow version $version"
  expect_eq "rows of version $version" \
    "$(for f in hello:program hello.sh:script; do
      p=/opt/hello/bin/${f%%:*}
      echo "$p $(sm3 "$p" "$pkgs/hello-$version$p") ${f#*:} original"
    done)" "$(cat "$r/pkg$version.rows")"
  expect_eq "halvoctl verify after version $version" 0 "$(cat "$r/pkg$version.verify-status")"
done
show "halvoctl status" "$r/status.halvoctl"
grep -q '^packages: .*followed by the dpkg hook.*nothing waits' "$r/status.halvoctl" ||
  fail "halvoctl status does not show the packages the hook follows"

# --- halvo-dinit.service at boot ----------------------------------------------------------------
show "halvo-dinit.service at boot" "$r/boot.dinit"
show "journal of halvo-dinit.service" "$r/dinit.journal"
grep -qx 'ConditionResult=yes' "$r/boot.dinit" || fail "halvo-dinit.service did not see the device list"
grep -qx 'Result=success' "$r/boot.dinit" || fail "halvo-dinit.service at boot did not succeed"
no_socket="communicate_with_kernel: can't create netlink socket: Protocol not supported"
expect_eq "halvo-dinit's messages at boot" "add device to xml failed, pid = 31, vid = 171, serial = SN01
$no_socket
send device to kernel failed, pid = 42, vid = 171, serial = SN02
$no_socket
send device to kernel failed, pid = 59, vid = 205, serial = SN03" \
  "$(grep -v '^halvo-dinit.service:\|^Starting \|^Finished \|^Stopped \|^Deactivated ' "$r/dinit.journal" |
    head -n 5)"
show "the policy after the boot" "$policy"
expect_eq "serials in the policy" "SN01 SN02 SN03" \
  "$(grep -o '<dev_serial>[^<]*' "$policy" | sed 's/<dev_serial>//' | xargs)"
expect_eq "policy mode" 600 "$(mode "$policy")"
expect_eq "policy label" none:none:original "$(getfattr --absolute-names --only-values -n security.halvo "$policy" 2>&1)"
expect_eq "bind file after the boot (no device was announced, so none is bound)" "" "$(cat "$r/boot.bind")"
# The writes the service makes once a device is announced, made under its sandbox.
grep -qx 'Result=success' "$r/probe.dinit" || fail "the unit's sandbox refused the sysfs writes"
expect_eq "bind file written under the unit's sandbox" 1-2 "$(cat "$usb/bind")"
expect_eq "authorized file written under the unit's sandbox" 1 "$(cat "$usb/1-2/authorized")"
expect_eq "authorized file of a device that was not bound" 0 "$(cat "$usb/1-3/authorized")"

# --- the units ------------------------------------------------------------------------------------
for u in halvo-wlinit halvo-dinit; do
  expect_eq "systemd-analyze verify $u.service" "" "$(cat "$r/verify.$u")"
  echo "systemd-analyze security: $(cat "$r/security.$u")"
done
finish
