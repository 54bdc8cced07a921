#!/usr/bin/env bash
# Runs inside the booted container, from checks.sh: the real apt installs real packages from
# Debian's mirror, among them an older build of one that it then upgrades to the mirror's
# version, and removes one. After each step, once the service has taken what the dpkg hook handed
# it, records in /halvo-results/apt/STEP what booted_test.sh judges: the whitelist's rows, the
# versions and files of the packages the first step brought (a file as listed, as its directories
# resolve, and a copy of its bytes) and halvoctl verify. A mirror that cannot be reached leaves
# only `skipped`, with the reason; any other fault ends the script with a status.
set -eEuo pipefail
trap 'echo "packages.sh: line $LINENO: $BASH_COMMAND: status $?" >&2' ERR
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=common.sh
source "$here/common.sh"
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
out=/halvo-results/apt
mkdir -p "$out"
cd "$out"
apt=(apt-get -y -q -o Acquire::Languages=none -o Dpkg::Use-Pty=0)

install=(iproute2 jq bc)
# Installed first from a copy of its mirror package with a lower version and the bytes of two
# programs altered, then upgraded by apt: fuser, as the package lists it (through the link /bin on
# Debian 12; Debian 13 lists every file under /usr), and /usr/bin/killall.
upgraded=psmisc
removed=iproute2

if ! "${apt[@]}" update >update.log 2>&1 || grep -q '^Err:' update.log; then
  echo "apt-get update in the container cannot reach the package mirror:" \
    "$(grep -m 1 -E '^(E|W): ' update.log || tail -n 1 update.log)" >skipped
  exit 0
fi

# The installed packages with their versions, by name.
ii_packages() {
  dpkg-query -W -f '${db:Status-Abbrev} ${Package} ${Version}\n' |
    awk '$1 == "ii" { print $2, $3 }' | sort
}

record() {  # step
  wait_for_service
  local dir=$out/$1 pkg f d real
  local -A real_dirs=()
  mkdir -p "$dir/bytes"
  sqlite3 -separator ' ' "$db" 'select path, hash, type, exectl from exectl_whlist order by path' \
    >"$dir/rows"
  ii_packages | join - packages >"$dir/versions"
  while read -r pkg _; do
    while IFS= read -r f; do
      # The listed entry itself, not what a link names.
      [[ -f $f && ! -L $f ]] || continue
      d=${f%/*}/
      [[ -n ${real_dirs[$d]-} ]] || real_dirs[$d]=$(realpath -e -- "$d")
      real=${real_dirs[$d]%/}/${f##*/}
      case $real in */bin/* | */sbin/* | */lib/*) ;; *) continue ;; esac
      printf '%s\t%s\t%s\n' "$pkg" "$f" "$real" >>"$dir/files"
      mkdir -p "$dir/bytes${real%/*}"
      cp -- "$real" "$dir/bytes$real"
    done < <(dpkg-query -L "$pkg")
  done <"$dir/versions"
  local rc=0
  halvoctl verify /usr /bin /sbin /lib >"$dir/verify" 2>&1 || rc=$?
  echo "$rc" >"$dir/verify-status"
}

# The older build: the mirror's package with a version just below it and two programs changed,
# their recorded digests with them, so that nothing but the bytes tells the two apart.
"${apt[@]}" install --download-only "$upgraded" >download.apt 2>&1
candidate=$(apt-cache show --no-all-versions "$upgraded" | sed -n 's/^Version: //p')
deb=$(ls /var/cache/apt/archives/"${upgraded}_${candidate/:/%3a}"_*.deb)
tree=/tmp/older
older=$candidate~older1
dpkg-deb -R "$deb" "$tree"
changed=("$(cd "$tree" && find . -path ./DEBIAN -prune -o -name fuser -type f -printf '/%P\n')" /usr/bin/killall)
sed -i "s/^Version: .*/Version: $older/" "$tree/DEBIAN/control"
for f in "${changed[@]}"; do
  [[ -f $tree$f ]] || { echo "$deb holds no $f" >&2; exit 1; }
  printf '\n' >>"$tree$f"
  sum=$(cd "$tree" && md5sum "${f#/}")
  sed -i "s|^[0-9a-f]*  ${f#/}\$|$sum|" "$tree/DEBIAN/md5sums"
  grep -qxF "$sum" "$tree/DEBIAN/md5sums" || { echo "no digest of $f in md5sums" >&2; exit 1; }
done
dpkg-deb -b "$tree" /tmp/older.deb >/dev/null
printf '%s %s %s %s %s\n' "$upgraded" "$older" "$candidate" "$removed" "${changed[*]}" >plan

ii_packages | cut -d' ' -f1 >before
"${apt[@]}" install "${install[@]}" /tmp/older.deb >install.apt 2>&1
ii_packages | cut -d' ' -f1 | comm -13 before - >packages
record install
"${apt[@]}" install --only-upgrade "$upgraded" >upgrade.apt 2>&1
record upgrade
"${apt[@]}" remove "$removed" >remove.apt 2>&1
record remove
