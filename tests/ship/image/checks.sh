#!/usr/bin/env bash
# Runs inside the booted image as a oneshot unit after multi-user.target: records what the
# whitelist service did at boot, what halvoctl says of the image, then installs and removes a
# package with the real apt from the files the image keeps (no download), into /halvo-results,
# where image_test.sh judges it after the container has powered off. It only records; a command
# that fails stops it before it writes `finished`, which the judge misses.
set -euo pipefail
out=/halvo-results
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=../booted/common.sh
source "$here/common.sh"
cd "$out"

status() {  # command..., file: the command's output, and its exit status in FILE-status
  local file=${*: -1} rc=0
  "${@:1:$#-1}" >"$file" 2>&1 || rc=$?
  echo "$rc" >"$file-status"
}

systemctl show halvo-wlinit.service -p Result -p ExecMainStatus -p ConditionResult --no-pager \
  >boot.wlinit
sqlite3 "$db" ".backup boot.db"
ls -A /etc/halvo/tmp >boot.tmp
if [[ -e /.exectl ]]; then echo present; else echo absent; fi >boot.exectl
status halvoctl status --json status.json
status halvoctl verify verify.boot

# The package and what it needs come from the files apt fetched while the image was built.
status apt-get install --no-download -y jq apt.install
wait_for_service
status halvoctl verify verify.install
exectl_rows /usr/bin/jq >install.rows
cp /usr/bin/jq install.jq
status apt-get purge --no-download -y --autoremove jq apt.remove
wait_for_service
status halvoctl verify verify.remove
exectl_rows /usr/bin/jq >remove.rows
status halvoctl status --json status-after.json
sqlite3 "$db" ".backup final.db"
touch finished
