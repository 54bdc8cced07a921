#!/usr/bin/env bash
# Runs inside the booted container as a oneshot unit after multi-user.target: records what the
# package's units did at boot and does the runs that need the live system, into /halvo-results,
# where booted_test.sh judges it after the container has powered off. It only records; a command
# that fails stops it before it writes `finished`, which the judge misses.
set -euo pipefail
out=/halvo-results
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=common.sh
source "$here/common.sh"
cd "$out"

state() {  # file prefix: the relabel status, what is left in /etc/halvo/tmp, the marker
  sqlite3 "$db" 'select relabel from relabel_status' >"$1.status"
  ls -A /etc/halvo/tmp >"$1.tmp"
  if [[ -e /.exectl ]]; then echo present; else echo absent; fi >"$1.exectl"
}
unit() {  # unit, file
  systemctl show "$1" -p Result -p ExecMainStatus -p ConditionResult \
    -p ExecMainExitTimestampMonotonic --no-pager >"$2"
}

# --- what the boot did ----------------------------------------------------------------------
systemctl show multi-user.target -p ActiveEnterTimestampMonotonic --no-pager >boot.multi-user
unit halvo-wlinit.service boot.wlinit
exectl_rows /opt/boot-app/ >boot.rows
state boot
unit halvo-dinit.service boot.dinit
cat /sys/bus/usb/drivers/usb/bind >boot.bind

# --- halvo-wlinit.service started on a live system, watched through logind -------------------
find /opt/slow-app -type f >/etc/halvo/tmp/scan_0002
sqlite3 "$db" 'update relabel_status set relabel=7'
: >/.exectl
systemctl start --no-block halvo-wlinit.service
# While the run lasts, logind's inhibitors as the administrator lists them. A run over before it
# was ever seen leaves the record empty.
seen=0
waited=0
while :; do
  active=$(systemctl show halvo-wlinit.service -p ActiveState --value)
  if [[ $active == activating ]]; then
    seen=1
    { systemd-inhibit --list --no-pager 2>&1 | grep halvo-wlinit || true; } >>start.inhibit-during
  elif ((seen)) || ((++waited > 100)); then
    break
  fi
  sleep 0.1
done
systemd-inhibit --list --no-pager >start.inhibit-after 2>&1 || true
unit halvo-wlinit.service start.wlinit
exectl_rows /opt/slow-app/ >start.rows
state start

# --- a package installed, then upgraded with dpkg: its hook hands the files to the service ---
# The hook's first run records what is installed; the whitelist of that is the installer's work.
/usr/lib/halvo-utils/halvo-dpkg-hook
for version in 1 2; do
  dpkg -i "/halvo-pkgs/hello_$version.deb" >"pkg$version.dpkg" 2>&1
  wait_for_service
  exectl_rows /opt/hello/ >"pkg$version.rows"
  rc=0
  halvoctl verify /opt/hello >"pkg$version.verify" 2>&1 || rc=$?
  echo "$rc" >"pkg$version.verify-status"
done

# --- a kernel module as DKMS leaves it: its package installed, then the kernel's hook run ------
module_rows() {
  sqlite3 -separator ' ' "$db" "select path, hash, type, exectl from kmodpro_whlist
                                where path like '%/halvo_sample.%' order by path"
}
dpkg -i /halvo-pkgs/module.deb >module.dpkg 2>&1
wait_for_service
module_rows >module.rows-dpkg
# The kernel hook alone, as for a module that DKMS built after its package was installed, which no
# package ships: the row the dpkg hook gave is dropped first.
sqlite3 "$db" "delete from kmodpro_whlist where path like '%/halvo_sample.%'"
rc=0
/etc/kernel/postinst.d/zz-halvo-utils "$(cat /halvo-pkgs/module.kernel)" >module.hook 2>&1 || rc=$?
echo "$rc" >module.hook-status
module_rows >module.rows

# --- real packages from the mirror with the real apt: its own record, kept apart from this one --
rc=0
"$here/packages.sh" >packages.log 2>&1 || rc=$?
echo "$rc" >packages.status
halvoctl status >status.halvoctl 2>&1

# --- a program no package ships, trusted by hand; the daily check after it changed ------------
mkdir -p /opt/local/bin
cp /usr/bin/true /opt/local/bin/halvo-local
rc=0
halvoctl trust add /opt/local/bin/halvo-local >trust.add 2>&1 || rc=$?
echo "$rc" >trust.add-status
stat -c '%a %U:%G %n' /usr/local /usr/local/bin >usr-local.modes
systemctl is-enabled halvo-verify.timer >verify.timer-enabled 2>&1 || true
systemctl is-active halvo-verify.timer >verify.timer-active 2>&1 || true
systemctl show halvo-verify.timer -p Unit --value >verify.timer-unit
checked=$(cat verify.timer-unit)
systemctl start "$checked" || true
unit "$checked" verify.clean
printf 'rebuilt' >>/opt/local/bin/halvo-local
systemctl start "$checked" || true
unit "$checked" verify.changed
systemctl is-failed "$checked" >verify.is-failed || true
systemctl list-units --failed --no-legend --plain >verify.failed
journalctl -b -u "$checked" -o cat --no-pager >verify.journal
cp /var/lib/prometheus/node-exporter/halvo.prom verify.prom
ls -A /var/lib/prometheus/node-exporter >verify.prom-dir

# --- the sysfs writes under the sandbox of halvo-dinit.service -------------------------------
# On this kernel the module's netlink protocol does not exist, so halvo-dinit stops every device
# before binding it. The unit's own sandbox runs the writes it would make instead.
mkdir -p /run/systemd/system/halvo-dinit.service.d
cat >/run/systemd/system/halvo-dinit.service.d/sysfs-writes.conf <<'EOF'
[Service]
ExecStart=
ExecStart=/bin/sh -c 'printf 1-2 >/sys/bus/usb/drivers/usb/bind && printf 1 >/sys/bus/usb/drivers/usb/1-2/authorized'
EOF
systemctl daemon-reload
systemctl start halvo-dinit.service || true
unit halvo-dinit.service probe.dinit
rm -r /run/systemd/system/halvo-dinit.service.d
systemctl daemon-reload

# --- the journal ------------------------------------------------------------------------------
journalctl -b -u halvo-wlinit.service -o cat --no-pager >wlinit.journal
journalctl -b -u halvo-dinit.service -o cat --no-pager >dinit.journal
journalctl -b -o short-monotonic --no-pager >boot.journal
# The minimal root has no manual pages; the host's tests check the units' Documentation=.
for u in halvo-wlinit halvo-dinit halvo-verify; do
  systemd-analyze security "$u.service" --no-pager 2>&1 | tail -n 1 >"security.$u" || true
  systemd-analyze verify --man=no "/usr/lib/systemd/system/$u.service" >"verify.$u" 2>&1 || true
done
echo finished >finished
