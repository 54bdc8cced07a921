#!/usr/bin/env bash
# The Debian package as a packager and an administrator use it: built by scripts/package
# (dpkg-buildpackage from a clean copy of the tree, then lintian with no error or warning left),
# together with the same build under an earlier version. In a throw-away Debian root (a copy of
# the one debian_root.sh keeps in the build tree, entered with chroot in a private mount
# namespace, with that root's own dpkg, deb-systemd-helper and systemctl), the earlier build is
# installed, used, its dpkg hook configuration edited and one unit disabled; then it is upgraded
# to the current one, removed and purged. Inside, systemd seems to run (/run/systemd/system) and
# `systemctl` and `deb-systemd-invoke` record how the maintainer scripts call them (what only
# changes files under a root, `systemctl --root`, the root's real systemctl does), and the module
# seems enabled, so that the package's dpkg hook does its work. After the purge, nothing named
# halvo is left under /etc, /usr and /var but the whitelist database and the device policy, which
# the package keeps. Nothing of the machine's own dpkg database, /etc, /usr or /var is touched.
# Usage: deb_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [[ "${INSIDE_ROOT:-}" != 1 ]]; then
  build=$1
  [[ $(id -u) == 0 ]] || skip "a chroot and dpkg -i need root"
  for tool in dpkg-deb dpkg-buildpackage dh lintian setpriv unshare chroot mmdebstrap; do
    command -v $tool >/dev/null || skip "no $tool on this machine (scripts/install-deps installs it)"
  done
  "$here/../../scripts/package" --previous "$build/deb" || { echo "FAIL: scripts/package"; exit 1; }
  echo "--- lintian"
  cat "$build/deb/lintian.log"
  deb=$(ls "$build"/deb/halvo-utils_*.deb)
  # shellcheck source=debian_root.sh
  source "$here/debian_root.sh"
  run=$build/deb-run
  rm -rf "$run"
  mkdir -p "$run"
  debian_root "$build" bookworm "$deb" "$run/mmdebstrap.log"
  root=$run/root
  cp -a "$root_cache" "$root"
  mkdir -p "$root/halvo-test/previous"
  cp "$here/deb_test.sh" "$here/expect.sh" "$deb" "$root/halvo-test/"
  cp "$build"/deb/previous/halvo-utils_*.deb "$root/halvo-test/previous/"
  # The root's own /proc; the machine's devices; a fresh /run, /tmp and /sys, this one holding
  # only the module's status.
  unshare --mount --propagation private bash -c '
    root=$1
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
      for d in run tmp sys; do mount -t tmpfs -o mode=0755 tmpfs "$root/$d" || exit 1; done &&
      chmod 1777 "$root/tmp" && mkdir -p "$root/run/systemd/system" "$root/sys/kernel/security/halvo" &&
      echo 1 >"$root/sys/kernel/security/halvo/status" || { echo "FAIL: cannot lay out the root"; exit 1; }
    exec chroot "$root" /usr/bin/env -i INSIDE_ROOT=1 HOME=/root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash /halvo-test/deb_test.sh
  ' - "$root"
  status=$?
  # Kept after a failure, to look into; removed after a pass.
  if ((status == 0)); then rm -rf "$run"; else echo "the root is kept in $root"; fi
  exit $status
fi

source "$here/expect.sh"
umask 022

deb=$(ls "$here"/halvo-utils_*.deb)
previous=$(ls "$here"/previous/halvo-utils_*.deb)
version=$(dpkg-deb -f "$deb" Version)
previous_version=$(dpkg-deb -f "$previous" Version)
dpkg --compare-versions "$previous_version" lt "$version" ||
  fail "the earlier build's version $previous_version is not below $version"

out=$(mktemp -d /tmp/halvo-deb.XXXXXX)

# Everything named halvo below /etc, /usr and /var (the package's files, dpkg's records of them,
# unit links, the state of systemd's helpers and of the programs), with its type and mode.
halvo_paths() {
  find /etc /usr /var -xdev -path /var/tmp -prune -o -path '*halvo*' -printf '%p %y %m\n' | LC_ALL=C sort
}
before=$(halvo_paths)

# What the maintainer scripts and the dpkg hook ask of systemd is recorded with the script that
# asked (`hook` for the dpkg hook). What changes only files under a root (systemctl --root, as
# deb-systemd-helper enables units) is done by the real systemctl.
mkdir "$out/bin"
for tool in systemctl deb-systemd-invoke; do
  cat >"$out/bin/$tool" <<EOF
#!/bin/sh
case " \$* " in
*" --root="*) PATH=$PATH exec $tool "\$@" ;;
esac
echo "\${DPKG_MAINTSCRIPT_NAME:-hook}: $tool \$*" >>"\$CALLS"
EOF
  chmod +x "$out/bin/$tool"
done
export CALLS=$out/calls PATH=$out/bin:$PATH
# What the maintainer scripts asked of systemd during one dpkg run: whether it reloaded its
# units, and what they did to the boot units (nothing: those are only enabled, for the next boot).
reloaded() { grep -q '^post[a-z]*: systemctl .*daemon-reload$' "$CALLS" && echo yes || echo no; }
unit_calls() { grep -v '^hook: ' "$CALLS" | grep -E 'halvo-(wlinit|dinit)\.service'; }
# What they did to the daily check's timer, which runs from the install to the removal.
timer_calls() { grep -v '^hook: ' "$CALLS" | grep -F 'halvo-verify' | sed 's/ >.*//'; }

dpkg_run() {
  : >"$CALLS"
  "$@" >"$out/dpkg.log" 2>&1 && return 0
  cat "$out/dpkg.log"
  return 1
}
installed_version() { dpkg-query -W -f='${Status} ${Version}' halvo-utils 2>/dev/null; }
enabled() {  # unit [target]: where its link points, or "not enabled"
  readlink "/etc/systemd/system/${2:-multi-user}.target.wants/$1" || echo "not enabled"
}
conf=/etc/dpkg/dpkg.cfg.d/halvo-utils
kernel_hook=/etc/kernel/postinst.d/zz-halvo-utils
kernel_postrm=/etc/kernel/postrm.d/zz-halvo-utils
db=/etc/halvo/db/whlist.db
policy=/etc/halvo/devctl/devctl.xml

# --- the earlier build, installed fresh -----------------------------------------------------
dpkg_run dpkg -i "$previous" || { fail "dpkg -i $previous"; exit 1; }
expect_eq "status after the install" "install ok installed $previous_version" "$(installed_version)"
expect_eq "systemd reloaded at the install" yes "$(reloaded)"
expect_eq "units started or stopped at the install" "" "$(unit_calls)"
for unit in halvo-wlinit halvo-dinit; do
  expect_eq "$unit.service after the install" "/lib/systemd/system/$unit.service" "$(enabled $unit.service)"
done
expect_eq "halvo-verify.timer after the install" /lib/systemd/system/halvo-verify.timer \
  "$(enabled halvo-verify.timer timers)"
expect_eq "the timer started at the install" "postinst: deb-systemd-invoke start halvo-verify.timer" \
  "$(timer_calls)"
# Every file the package has under /etc is a conffile.
etc_files=$(dpkg -L halvo-utils | grep '^/etc/' | while read -r f; do [[ -f $f ]] && echo "$f"; done | sort)
expect_eq "files under /etc" "$conf
$kernel_hook
$kernel_postrm" "$etc_files"
expect_eq "conffiles" "$conf
$kernel_hook
$kernel_postrm" "$(dpkg-query -W -f='${Conffiles}' halvo-utils | awk 'NF { print $1 }' | sort)"
for d in db devctl tmp; do
  expect_eq "/etc/halvo/$d in the package" "drwx------ root/root" \
    "$(dpkg-deb -c "$previous" | awk -v d="./etc/halvo/$d/" '$6 == d { print $1, $2 }')"
  expect_eq "/etc/halvo/$d" 700 "$(mode /etc/halvo/$d)"
done
expect_eq "database made by postinst: mode" 600 "$(mode $db)"
expect_eq "relabel status of the new database" 0 "$(sqlite3 $db 'select relabel from relabel_status')"
expect_eq "tables of the new database" \
  "exectl_whlist exectl_whlist_vok filepro_whlist filepro_whlist_vok kmodpro_whlist kmodpro_whlist_vok objects_list relabel_status" \
  "$(sqlite3 $db "select name from sqlite_master where type='table' order by name" | xargs)"
[[ -f /usr/share/halvo-utils/data/readonly_list ]] || fail "special lists not installed"

# The installed programs run, and every library they load comes from a package the .deb
# depends on, as does the postinst's sqlite3 command.
usage=$(/usr/sbin/halvo-init --help)
expect_eq "halvo-init --help exit status" 1 "$?"
expect_eq "halvo-init --help first line" "Usage: halvo-init --set-xattr PATH" "$(head -n 1 <<<"$usage")"
/usr/sbin/halvo-dinit --help >/dev/null
expect_eq "halvo-dinit --help exit status" 1 "$?"
expect_eq "halvoctl verify on the new database" "0 rows checked, 0 differ" "$(/usr/sbin/halvoctl verify)"
/usr/sbin/halvoctl status --json >/dev/null
expect_eq "halvoctl status exit status" 0 "$?"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
needed=sqlite3
for p in /usr/sbin/halvo-init /usr/sbin/halvo-wlinit /usr/sbin/halvo-dinit /usr/sbin/halvoctl \
  /usr/lib/halvo-utils/halvo-dpkg-hook; do
  for so in $(objdump -p "$p" | awk '$1 == "NEEDED" { print $2 }'); do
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
if command -v systemd-analyze >/dev/null; then
  for unit in halvo-wlinit.service halvo-dinit.service halvo-verify.service halvo-verify.timer; do
    verify=$(unit_verify "/lib/systemd/system/$unit")
    expect_eq "systemd-analyze verify of the installed $unit" "" "$verify"
  done
fi
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man8/halvo-init.8.gz 2>&1 >/dev/null)
expect_eq "man --warnings on the installed halvo-init(8)" "" "$warnings"

# A new kernel's modules that DKMS built (a stand-in file below updates/) are trusted by the
# kernel hook through the installed halvoctl, under their real path.
kernel=6.1.0-99-amd64
mkdir -p /lib/modules/$kernel/updates/dkms && printf '#!/bin/sh\n' >/lib/modules/$kernel/updates/dkms/tool.sh ||
  fail "cannot make a kernel's module directory"
sh $kernel_hook $kernel >"$out/kernel-hook.log" 2>&1
expect_eq "the kernel hook: exit status" 0 "$?"
module=$(readlink -f /lib/modules)/$kernel/updates/dkms/tool.sh
expect_eq "the kernel hook's row" "$module|script|original" \
  "$(sqlite3 $db "select path, type, exectl from exectl_whlist")"
# Its counterpart, once the kernel is removed, takes the row away.
sh $kernel_postrm $kernel >"$out/kernel-postrm.log" 2>&1
expect_eq "the kernel's postrm hook: exit status" 0 "$?"
expect_eq "rows after the kernel's postrm hook" "" "$(sqlite3 $db "select path from exectl_whlist")"
sqlite3 $db "delete from exectl_whlist"

# --- what the administrator does before the upgrade ---------------------------------------------
# The hook's configuration edited, halvo-dinit.service disabled, rows in the database, a device
# policy, a worker count, and work waiting for the service.
printf '# edited on this machine\n' >>$conf
conf_before=$(sha256sum $conf)
# The real systemctl, which changes only the links with --root.
env PATH=/usr/sbin:/usr/bin:/sbin:/bin systemctl --root=/ disable halvo-dinit.service >/dev/null 2>&1
expect_eq "halvo-dinit.service disabled by the administrator" "not enabled" "$(enabled halvo-dinit.service)"
sqlite3 $db "insert into exectl_whlist values ('/usr/bin/x', 'h', 'program', 'trusted');
             update relabel_status set relabel=1"
printf '<?xml version="1.0"?>\n<devctl_root/>\n' >$policy
echo 2 >/etc/halvo/ncpu
echo /usr/bin/x >/etc/halvo/tmp/scan_0009
kept=$(sha256sum $policy)

# --- the upgrade to the current build -----------------------------------------------------------
dpkg_run dpkg -i "$deb" || fail "dpkg -i $deb over $previous_version"
expect_eq "status after the upgrade" "install ok installed $version" "$(installed_version)"
expect_eq "systemd reloaded at the upgrade" yes "$(reloaded)"
expect_eq "units started, restarted or stopped at the upgrade" "" "$(unit_calls)"
expect_eq "the timer at the upgrade" "postinst: deb-systemd-invoke restart halvo-verify.timer" \
  "$(timer_calls)"
expect_eq "edited configuration after the upgrade" "$conf_before" "$(sha256sum $conf)"
# dpkg read the hook's configuration first at this run, and ran the hook after it.
[[ -d /var/lib/halvo-utils/dpkg ]] || fail "the dpkg hook keeps no state after its first run"
expect_eq "dpkg's copies beside the configuration" "" "$(ls $conf.* 2>/dev/null)"
expect_eq "halvo-wlinit.service after the upgrade" /lib/systemd/system/halvo-wlinit.service \
  "$(enabled halvo-wlinit.service)"
expect_eq "halvo-dinit.service, disabled, after the upgrade" "not enabled" "$(enabled halvo-dinit.service)"
expect_eq "rows after the upgrade" "/usr/bin/x|h|program|trusted" "$(sqlite3 $db 'select * from exectl_whlist')"
expect_eq "policy after the upgrade" "$kept" "$(sha256sum $policy)"

# --- remove, then purge -----------------------------------------------------------------------
dpkg_run dpkg --remove halvo-utils || fail "dpkg --remove"
expect_eq "status after the removal" "deinstall ok config-files $version" "$(installed_version)"
expect_eq "systemd reloaded at the removal" yes "$(reloaded)"
expect_eq "units stopped at the removal" "" "$(unit_calls)"
expect_eq "the timer at the removal" "prerm: deb-systemd-invoke stop halvo-verify.timer" "$(timer_calls)"
for f in /usr/sbin/halvo-init /usr/sbin/halvoctl /usr/lib/halvo-utils/halvo-dpkg-hook \
  /lib/systemd/system/halvo-wlinit.service /usr/share/halvo-utils; do
  [[ -e $f ]] && fail "$f left after the removal"
done
expect_eq "edited configuration after the removal" "$conf_before" "$(sha256sum $conf)"
# The kernel hook, a conffile, stays with the configuration: a kernel installed now with modules
# that DKMS built is installed as before, and no row is written.
hook_out=$(sh $kernel_hook "$kernel" 2>&1)
expect_eq "the kernel hook of the removed package: exit status" 0 "$?"
expect_eq "the kernel hook of the removed package: output" "" "$hook_out"
expect_eq "rows after the kernel hook of the removed package" "/usr/bin/x|h|program|trusted" \
  "$(sqlite3 $db 'select * from exectl_whlist')"
# With the hook gone and its configuration left, dpkg still works.
dpkg_run dpkg --configure -a || fail "dpkg with the removed package's configuration left"

dpkg_run dpkg --purge halvo-utils || fail "dpkg --purge"
expect_eq "status after the purge" "" "$(installed_version | grep -v not-installed)"
expect_eq "units acted on at the purge" "" "$(unit_calls)"
expect_eq "rows after the purge" "/usr/bin/x|h|program|trusted" "$(sqlite3 $db 'select * from exectl_whlist')"
expect_eq "policy after the purge" "$kept" "$(sha256sum $policy)"
expect_eq "what is named halvo after the purge, beside what was there before" \
  "/etc/halvo d 755
/etc/halvo/db d 700
/etc/halvo/db/whlist.db f 600
/etc/halvo/devctl d 700
/etc/halvo/devctl/devctl.xml f 644" \
  "$(LC_ALL=C comm -13 <(echo "$before") <(halvo_paths))"
expect_eq "what was named halvo before and is gone after the purge" "" \
  "$(LC_ALL=C comm -23 <(echo "$before") <(halvo_paths))"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "the package installs, works, upgrades keeping the administrator's changes, and purges cleanly"
