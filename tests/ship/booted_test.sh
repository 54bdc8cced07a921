#!/usr/bin/env bash
# The .deb on a booted Debian system of RELEASE (bookworm, the default, or trixie) with the real
# systemd, logind and D-Bus: a minimal root made with mmdebstrap (debian_root.sh: once, kept in
# BUILD_DIR/roots and shared with the other package tests), copied, the package that
# scripts/package built for that release (into BUILD_DIR/deb for bookworm, the machine's own
# release; BUILD_DIR/deb-RELEASE, in a build root of it, for another) installed in it with
# dpkg -i, and booted with systemd-nspawn. Only the module is a stand-in: a tmpfs on /sys/kernel/security with a directory
# holding `status` and `device_info` bound at /sys/kernel/security/halvo, and a USB
# driver directory bound at /sys/bus. booted/checks.sh records inside what the units did, and
# booted/packages.sh what the dpkg hook and the service made of real packages that the real apt
# installed, upgraded and removed; then the container powers off and this script judges the
# record and prints it.
# Usage: booted_test.sh BUILD_DIR [RELEASE]
set -euo pipefail
build=$1
release=${2:-bookworm}
here=$(dirname "${BASH_SOURCE[0]}")
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "building and booting a container needs root"
for tool in mmdebstrap systemd-nspawn dpkg-buildpackage dh lintian dpkg-deb sqlite3 openssl getfattr \
  setfattr timeout readelf cc xz; do
  command -v $tool >/dev/null || skip "no $tool on this machine (scripts/install-deps installs it)"
done

# shellcheck source=expect.sh
source "$here/expect.sh"

top=$build/booted/$release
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

package_for "$release" "$build" "$run/package.log"

# shellcheck source=debian_root.sh
source "$here/debian_root.sh"
started=$SECONDS
debian_root "$build" "$release" "$deb" "$run/mmdebstrap.log"
echo "the $release root is ready after $((SECONDS - started)) s"
root=$run/root
cp -a "$root_cache" "$root"

nspawn=(systemd-nspawn --quiet --register=no --keep-unit --directory="$root")
"${nspawn[@]}" /bin/true >"$run/probe.log" 2>&1 ||
  { log_tail "$run/probe.log"; rm -rf "$run"; skip "systemd-nspawn cannot start a container here"; }

# --- before the boot -----------------------------------------------------------------------------
for script in checks.sh packages.sh; do
  install -D -m 0755 "$here/booted/$script" "$root/usr/local/lib/halvo-booted/$script"
done
install -D -m 0644 "$here/booted/common.sh" "$root/usr/local/lib/halvo-booted/common.sh"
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

# A kernel module as DKMS leaves it for a kernel, compressed as the release's own: a small ELF
# relocatable, named for a module and compressed with xz, in a package of its own.
kernel=6.12.0-halvo-booted
module=/usr/lib/modules/$kernel/updates/dkms/halvo_sample.ko.xz
m=$pkgs/module
mkdir -p "$m/DEBIAN" "$m${module%/*}"
printf 'Package: halvo-booted-module\nVersion: 1\nArchitecture: all\nMaintainer: tests <tests@localhost>\nDescription: a kernel module\n' \
  >"$m/DEBIAN/control"
echo 'int halvo_sample(void) { return 0; }' | cc -x c -c -o "$run/halvo_sample.ko" - ||
  { fail "cc"; finish; }
xz --check=crc32 -c "$run/halvo_sample.ko" >"$m$module"
dpkg-deb --root-owner-group --build "$m" "$pkgs/module.deb" >/dev/null || { fail "dpkg-deb"; finish; }
echo "$kernel" >"$pkgs/module.kernel"

# --- the boot ------------------------------------------------------------------------------------
# No --private-network: with it nspawn lays sysfs over the binds below /sys. Nothing in the root
# configures a network: apt inside reaches the mirror through the machine's, with the machine's
# resolver. Its lists and the packages it fetched are kept here for the next run, which then
# fetches only what changed. A passive console: with a pipe, systemd in the container ends at once.
mkdir -p "$top/apt-lists" "$top/apt-archives"
started=$SECONDS
timeout 600 "${nspawn[@]}" --boot --console=passive --resolv-conf=replace-host \
  --tmpfs=/sys/kernel/security --bind="$run/security:/sys/kernel/security/halvo" \
  --bind="$run/sys-bus:/sys/bus" --bind="$run/results:/halvo-results" --bind-ro="$pkgs:/halvo-pkgs" \
  --bind="$top/apt-lists:/var/lib/apt/lists" --bind="$top/apt-archives:/var/cache/apt/archives" \
  </dev/null >"$run/console.log" 2>&1 || fail "the container did not power off by itself (status $?)"
echo "booted Debian $release, checked and powered off in $((SECONDS - started)) s"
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
# The daily check fails on purpose further down: systemd's and systemctl's words about it are
# no refusal.
grep -iE "halvo.*($denied)|($denied).*halvo" "$r/boot.journal" | grep -v 'halvo-dinit\[' |
  grep -v 'Failed to configure loopback network device' |
  grep -vE '(systemd\[1\]|systemctl\[[0-9]+\]): .*halvo-verify\.service' &&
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

# --- a compressed kernel module: the dpkg hook, then the kernel hook -------------------------------
show "dpkg -i module.deb" "$r/module.dpkg"
show "the kernel hook" "$r/module.hook"
show "the module's rows after the dpkg hook" "$r/module.rows-dpkg"
show "the module's rows after the kernel hook" "$r/module.rows"
want="$module $(sm3 "$module" "$m$module") kmodule original"
expect_eq "the module's row after the dpkg hook" "$want" "$(cat "$r/module.rows-dpkg")"
expect_eq "the module's row after the kernel hook" "$want" "$(cat "$r/module.rows")"
expect_eq "the kernel hook's status" 0 "$(cat "$r/module.hook-status")"

# --- real packages from the mirror, installed, upgraded and removed with the real apt -------------
# Sets `type` to the type a scan gives a file, judged as the platform types files: "#!" first;
# then an ELF file in this machine's byte order (little endian) is a program when it is an
# executable or a shared object with a program interpreter, and a library when it is any other
# shared object. Few processes a file: the judge reads every file of every step.
scan_type() {  # file
  local head='' elf
  type=other
  LC_ALL=C IFS= read -r -d '' -n 2 head <"$1" || true
  [[ $head == '#!' ]] && { type=script; return; }
  elf=$(LC_ALL=C readelf -hlW "$1" 2>/dev/null) || return 0
  [[ $elf =~ Data:[^$'\n']*little\ endian && $elf =~ Type:\ +([A-Z]+) ]] || return 0
  case ${BASH_REMATCH[1]} in
    EXEC) type=program ;;
    DYN) [[ $elf == *$'\n'"  INTERP "* ]] && type=program || type=library ;;
  esac
}
# Directories as they resolve through the links of the container's root, looked up once each.
declare -A resolved=()
resolve_dir() {  # directory
  [[ -n ${resolved[$1]-} ]] || resolved[$1]=$(chroot "$root" realpath -m -- "$1")
}
# The rows a step left, by path: hash, type and exectl.
declare -A row
load_rows() {  # step
  local line
  row=()
  while IFS= read -r line; do
    [[ $line =~ ^(.*)\ ([^ ]*\ [^ ]*\ [^ ]*)$ ]] && row[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
  done <"$a/$1/rows"
}
# What every step must leave: each program, library and script the packages installed under a
# bin, sbin or lib directory has its row under its real path, with the digest of the bytes it had
# then; no row is under a path through a link; halvoctl verify finds nothing.
judge_step() {  # step
  local d=$a/$1 pkg listed real type want got path dir judged=0
  show "apt-get in step $1" <(grep -E 'halvo-dpkg-hook|newly installed|^Err|^E:' "$a/$1.apt")
  grep -q 'halvo-dpkg-hook: [0-9]* packages installed or upgraded' "$a/$1.apt" ||
    fail "the dpkg hook did not follow apt-get in step $1"
  load_rows "$1"
  while IFS=$'\t' read -r pkg listed real; do
    scan_type "$d/bytes$real"
    [[ $type == other ]] && continue
    ((++judged))
    want="$(sm3 "$real" "$d/bytes$real") $type original"
    got=${row[$real]-}
    [[ $got == "$want" ]] && continue
    if [[ -n $got ]]; then got="the row under $real is [$got]"; else got="no row under $real"; fi
    [[ $listed != "$real" && -n ${row[$listed]-} ]] && got+=", a row under $listed"
    fail "after $1: $pkg's $type $listed: expected [$real $want], $got"
  done <"$d/files"
  for path in "${!row[@]}"; do
    dir=${path%/*}
    dir=${dir:-/}
    resolve_dir "$dir"
    [[ ${resolved[$dir]} == "$dir" ]] ||
      fail "after $1: a row under a path through a link: $path (its directory is ${resolved[$dir]})"
  done
  echo "after $1: $judged programs, libraries and scripts judged," \
    "of $(wc -l <"$d/versions") packages"
  show "halvoctl verify after $1" "$d/verify"
  expect_eq "halvoctl verify's status after $1" 0 "$(cat "$d/verify-status")"
}
version_after() { sed -n "s/^$2 //p" "$a/$1/versions"; }  # step, package
a=$r/apt
if [[ -f $a/skipped ]]; then
  echo "SKIPPED: real packages from the mirror: $(cat "$a/skipped")"
elif [[ $(cat "$r/packages.status") != 0 ]]; then
  fail "the steps with real packages stopped with status $(cat "$r/packages.status")" \
    "(apt's output is in $a)"
  log_tail "$r/packages.log"
else
  read -r upgraded older candidate removed changed <"$a/plan"
  echo "packages the first step brought: $(xargs <"$a/packages")"
  for step in install upgrade remove; do judge_step $step; done
  expect_eq "$upgraded's version after install" "$older" "$(version_after install "$upgraded")"
  expect_eq "$upgraded's version after upgrade" "$candidate" "$(version_after upgrade "$upgraded")"
  # The rows after the upgrade were judged against the mirror's bytes, not the older build's.
  for f in $changed; do
    real=$(awk -F'\t' -v f="$f" '$2 == f { print $3 }' "$a/upgrade/files")
    if [[ -z $real ]]; then
      fail "$upgraded's $f was not among its files"
    elif cmp -s "$a/install/bytes$real" "$a/upgrade/bytes$real"; then
      fail "the upgrade left $f as the older build had it"
    fi
  done
  expect_eq "$removed's version after its removal" "" "$(version_after remove "$removed")"
  load_rows remove
  while IFS=$'\t' read -r pkg listed real; do
    [[ $pkg == "$removed" ]] || continue
    for path in "$real" "$listed"; do
      [[ -n ${row[$path]-} ]] && fail "after remove: the row of $removed's $path remains"
    done
  done <"$a/upgrade/files"
fi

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

# --- halvoctl trust and the daily check -------------------------------------------------------------
show "halvoctl trust add /opt/local/bin/halvo-local" "$r/trust.add"
show "/usr/local in the container" "$r/usr-local.modes"
expect_eq "halvoctl trust add's status" 0 "$(cat "$r/trust.add-status")"
grep -q '^added    /opt/local/bin/halvo-local  (program, exectl_whlist, original)$' "$r/trust.add" ||
  fail "the local program was not added"
expect_eq "halvo-verify.timer enabled" enabled "$(cat "$r/verify.timer-enabled")"
expect_eq "halvo-verify.timer running since the boot" active "$(cat "$r/verify.timer-active")"
expect_eq "the timer's unit" halvo-verify.service "$(cat "$r/verify.timer-unit")"
show "halvo-verify.service before the change" "$r/verify.clean"
show "halvo-verify.service after the change" "$r/verify.changed"
show "journal of halvo-verify.service" "$r/verify.journal"
grep -qx 'Result=success' "$r/verify.clean" || fail "the daily check failed on an unchanged system"
grep -qx 'ExecMainStatus=1' "$r/verify.changed" || fail "the daily check did not exit 1 after the change"
expect_eq "systemctl is-failed halvo-verify.service" failed "$(cat "$r/verify.is-failed")"
grep -q '^halvo-verify.service ' "$r/verify.failed" || fail "systemctl --failed does not list the check"
grep -qE '^digest +exectl_whlist +/opt/local/bin/halvo-local  \(expected ' "$r/verify.journal" ||
  fail "the journal does not hold the differing row"
expect_eq "the exporter's directory" halvo.prom "$(cat "$r/verify.prom-dir")"
show "the metrics" "$r/verify.prom"
# Read by Prometheus' own parser of the text exposition format.
metrics=$(/usr/bin/python3 - "$r/verify.prom" <<'PY' 2>&1
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        if s.name != "halvo_verify_last_run_timestamp_seconds":
            print(s.name + "".join("{%s=%s}" % kv for kv in sorted(s.labels.items())), s.value)
PY
)
expect_eq "the metrics as the parser reads them" "halvo_verify_success 1.0
halvo_verify_rows_differing 1.0
halvo_verify_differences{kind=row} 0.0
halvo_verify_differences{kind=missing} 0.0
halvo_verify_differences{kind=type} 0.0
halvo_verify_differences{kind=digest} 1.0
halvo_verify_differences{kind=label} 0.0
halvo_module_enabled 1.0
halvo_work_pending 0.0" "$(grep -v '^halvo_verify_rows_checked ' <<<"$metrics")"
grep -qE '^halvo_verify_rows_checked [1-9][0-9]*\.0$' <<<"$metrics" || fail "no rows checked: $metrics"

# --- the units ------------------------------------------------------------------------------------
for u in halvo-wlinit halvo-dinit halvo-verify; do
  expect_eq "systemd-analyze verify $u.service" "" "$(cat "$r/verify.$u")"
  echo "systemd-analyze security: $(cat "$r/security.$u")"
done
finish
