# Assertions shared by the package tests: each failure is printed and counted, and the test
# ends with the count.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {  # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"
}
mode() { stat -c %a "$1" 2>/dev/null || echo missing; }
# The output of `systemd-analyze verify` of a unit file, empty when it is sound, with the pages
# of its Documentation= looked up by `man -w`: systemd-analyze would run man on each, and man-db
# keeps the formatted page in the machine's /var/cache/man.
unit_verify() {  # unit file
  local doc status
  systemd-analyze verify --man=no "$1" 2>&1
  status=$?
  for doc in $(sed -n 's/^Documentation=//p' "$1"); do
    [[ $doc =~ ^man:([^\(]+)\(([0-9a-z]+)\)$ ]] || continue
    man -w "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}" >/dev/null 2>&1 ||
      echo "$1: the page of Documentation=$doc is missing"
  done
  return $status
}
log_tail() {  # file
  echo "--- last lines of $1:"
  tail -n 40 "$1"
}

# The package of a release, built as the other package tests build it, into the same place in the
# build tree (scripts/package keeps it while the tree is unchanged); sets `deb` to its path.
package_for() {  # release, build dir, log
  local scripts packaged started=$SECONDS
  scripts=$(dirname "${BASH_SOURCE[0]}")/../../scripts
  if [[ $1 == bookworm ]]; then
    packaged=$2/deb
    "$scripts/package" "$packaged" >"$3" 2>&1 || { log_tail "$3"; exit 1; }
  else
    packaged=$2/deb-$1
    "$scripts/package" --release "$1" "$packaged" >"$3" 2>&1 || { log_tail "$3"; exit 1; }
  fi
  echo "packaged for $1 in $((SECONDS - started)) s"
  deb=$(ls "$packaged"/halvo-utils_*.deb)
}
