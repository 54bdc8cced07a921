#!/usr/bin/env bash
# A whole system image whitelisted while it is built, then booted: mmdebstrap builds a minimal
# Debian root of RELEASE (bookworm, the default, or trixie) with the .deb that scripts/package
# built for that release (as booted_test.sh takes it) and the package's image-builder hook as the
# last customize hook; systemd-nspawn boots it with the real systemd, the module's status file as
# the only stand-in. image/checks.sh records inside what the whitelist service did at boot, what
# halvoctl status and verify say, and the real apt installing and removing a package from the
# files the image kept (no download); then the container powers off and this script judges: the
# service had nothing to do, verify found no difference, and every program, library, script and
# kernel module under /usr has its row with the SM3 of its bytes, by a walk of the judge's own
# (image/judge.py), never through halvoctl.
# The packages mmdebstrap fetched are kept in BUILD_DIR/image/RELEASE/archives for the next run.
# Usage: image_test.sh BUILD_DIR [RELEASE]
set -euo pipefail
build=$1
release=${2:-bookworm}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "building and booting an image needs root"
for tool in mmdebstrap systemd-nspawn dpkg-buildpackage dh lintian dpkg-deb sqlite3 python3 chroot; do
  command -v $tool >/dev/null || skip "no $tool on this machine (scripts/install-deps installs it)"
done
automount=/usr/share/mmdebstrap/hooks/file-mirror-automount
[[ -d $automount ]] || skip "no $automount (mmdebstrap's hooks)"

# shellcheck source=expect.sh
source "$here/expect.sh"
# shellcheck source=debian_root.sh
source "$here/debian_root.sh"

top=$build/image/$release
run=$top/run
archives=$top/archives
rm -rf "$run"
mkdir -p "$run"/{results,security} "$archives"
finish() {
  if ((failures)); then
    echo "$failures failure(s); the image and what its checks recorded are in $run"
    exit 1
  fi
  rm -rf "$run"
  echo "the image was whitelisted as it was built and is right from its first boot"
}
show() {  # title, file
  echo "--- $1"
  sed 's/^/  /' "$2"
}
# The judge's own walk of the image's /usr against the rows of a database.
judge() {  # what, database
  local verdict status=0
  verdict=$(python3 "$here/image/judge.py" "$root" "$2" 2>&1) || status=$?
  echo "--- the judge's walk of /usr against $1"
  sed 's/^/  /' <<<"$verdict"
  ((status == 0)) || fail "$1: files under /usr without their right row"
}

package_for "$release" "$build" "$run/package.log"

# --- the image ------------------------------------------------------------------------------------
# The packages of the cached root that booted_test.sh boots, with the .deb itself; the test's
# own unit copied in and enabled before the hook, so that it is part of the whitelisted image.
# apt's lists and the packages it fetched stay in the image, with those of the package that the
# checks install offline; the fetched ones are also kept here for the next build.
root=$run/root
lib=/usr/local/lib/halvo-image
started=$SECONDS
# In a mount namespace of its own, so that nothing it mounts in the root outlives it.
if ! unshare --mount --propagation private mmdebstrap --mode=root --variant=minbase \
  --dpkgopt=force-unsafe-io --include="$(root_packages "$deb")" --include="$deb" \
  --hook-dir="$automount" --skip=essential/unlink --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
  --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
  --setup-hook="sync-in '$archives' /var/cache/apt/archives" \
  --customize-hook="chroot \"\$1\" apt-get install --download-only -y jq" \
  --customize-hook="sync-out /var/cache/apt/archives '$archives'" \
  --customize-hook="mkdir -p \"\$1$lib\"" \
  --customize-hook="copy-in '$here/image/checks.sh' '$here/booted/common.sh' $lib" \
  --customize-hook="copy-in '$here/image/halvo-image-checks.service' /etc/systemd/system" \
  --customize-hook="chroot \"\$1\" systemctl enable halvo-image-checks.service" \
  --customize-hook="\"\$1\"/usr/lib/halvo-utils/mmdebstrap-hook \"\$1\"" \
  "$release" "$root" >"$run/mmdebstrap.log" 2>&1; then
  # Once the customize hooks run, the mirror has given every package: a failure is the test's.
  if grep -q 'running --customize-hook' "$run/mmdebstrap.log"; then
    log_tail "$run/mmdebstrap.log"
    fail "the image could not be built"
    finish
  fi
  log_tail "$run/mmdebstrap.log"
  rm -rf "$run"
  skip "mmdebstrap could not build the $release image (no network or mirror?)"
fi
echo "the $release image was built and whitelisted in $((SECONDS - started)) s"
show "the hook's summary" <(sed -n '/mmdebstrap-hook/,$p' "$run/mmdebstrap.log" | grep -v '^I: ' || true)

# The image as it was built, before its first boot: the rows, the relabel status, no work left.
sqlite3 "$root/etc/halvo/db/whlist.db" ".backup '$run/image.db'"
rows() {  # database: every row of the whitelist tables, in order
  local t
  for t in exectl_whlist:exectl kmodpro_whlist:exectl filepro_whlist:filepro; do
    sqlite3 -separator ' ' "$1" "select '${t%:*}', path, hash, type, ${t#*:} from ${t%:*} order by path"
  done
}
expect_eq "relabel status of the built image" 1 \
  "$(sqlite3 "$run/image.db" 'select relabel from relabel_status')"
expect_eq "scan inputs left in the built image" "" "$(ls -A "$root/etc/halvo/tmp")"
[[ -e $root/.exectl || -L $root/.exectl ]] && fail "the built image holds the marker /.exectl"
judge "the built image" "$run/image.db"

# --- the boot -------------------------------------------------------------------------------------
nspawn=(systemd-nspawn --quiet --register=no --keep-unit --directory="$root")
"${nspawn[@]}" /bin/true >"$run/probe.log" 2>&1 ||
  { log_tail "$run/probe.log"; rm -rf "$run"; skip "systemd-nspawn cannot start a container here"; }
echo 1 >"$run/security/status"
# No network is needed inside; no --private-network all the same, as booted_test.sh: with it
# nspawn lays sysfs over the bind below /sys.
started=$SECONDS
timeout 600 "${nspawn[@]}" --boot --console=passive \
  --tmpfs=/sys/kernel/security --bind="$run/security:/sys/kernel/security/halvo" \
  --bind="$run/results:/halvo-results" \
  </dev/null >"$run/console.log" 2>&1 || fail "the container did not power off by itself (status $?)"
echo "booted the image, checked and powered off in $((SECONDS - started)) s"
r=$run/results
if [[ ! -f $r/finished ]]; then
  fail "the checks inside did not finish"
  log_tail "$run/console.log"
  finish
fi

# --- the first boot: nothing pending ----------------------------------------------------------------
show "halvo-wlinit.service at boot" "$r/boot.wlinit"
grep -qx 'Result=success' "$r/boot.wlinit" || fail "halvo-wlinit.service at boot did not succeed"
expect_eq "relabel status after the boot" 1 "$(sqlite3 "$r/boot.db" 'select relabel from relabel_status')"
expect_eq "scan inputs after the boot" "" "$(cat "$r/boot.tmp")"
expect_eq "/.exectl after the boot" absent "$(cat "$r/boot.exectl")"
[[ $(rows "$run/image.db") == "$(rows "$r/boot.db")" ]] ||
  fail "the service changed the whitelist at boot: $(diff <(rows "$run/image.db") <(rows "$r/boot.db") | head -n 5)"
show "halvoctl verify at boot" "$r/verify.boot"
expect_eq "halvoctl verify's status at boot" 0 "$(cat "$r/verify.boot-status")"
judge "the whitelist after the boot" "$r/boot.db"
# halvoctl status: the whitelist complete, nothing waiting for the service.
complete() {  # status.json
  python3 - "$1" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
print(s["database"]["relabel"], s["database"]["pending"], len(s["scan_inputs"]["files"]),
      s["exectl_marker"], s["package_updates"]["followed"], s["package_updates"]["pending"],
      s["database"]["relabel_meaning"])
PY
}
expect_eq "halvoctl status's exit status at boot" 0 "$(cat "$r/status.json-status")"
expect_eq "halvoctl status at boot (relabel, pending, scan inputs, marker, packages followed, updates pending)" \
  "1 False 0 False True False nothing pending" "$(complete "$r/status.json")"

# --- a package installed and removed by the real apt --------------------------------------------------
show "apt-get install jq" <(grep -E 'halvo-dpkg-hook|newly installed|^E:' "$r/apt.install")
expect_eq "apt-get install's status" 0 "$(cat "$r/apt.install-status")"
grep -q 'halvo-dpkg-hook: [0-9]* packages installed or upgraded' "$r/apt.install" ||
  fail "the dpkg hook did not follow apt-get install"
sm3() { { cat "$2"; printf %s "$1"; } | openssl dgst -sm3 -r | cut -d' ' -f1; }  # path, file
expect_eq "the row of jq after its install" "/usr/bin/jq $(sm3 /usr/bin/jq "$r/install.jq") program original" \
  "$(cat "$r/install.rows")"
show "halvoctl verify after the install" "$r/verify.install"
expect_eq "halvoctl verify's status after the install" 0 "$(cat "$r/verify.install-status")"
show "apt-get purge jq" <(grep -E 'halvo-dpkg-hook|Removing|^E:' "$r/apt.remove")
expect_eq "apt-get purge's status" 0 "$(cat "$r/apt.remove-status")"
expect_eq "the rows of jq after its removal" "" "$(cat "$r/remove.rows")"
show "halvoctl verify after the removal" "$r/verify.remove"
expect_eq "halvoctl verify's status after the removal" 0 "$(cat "$r/verify.remove-status")"
judge "the whitelist after apt" "$r/final.db"
expect_eq "halvoctl status after apt (relabel, pending, scan inputs, marker, packages followed, updates pending)" \
  "1 False 0 False True False nothing pending" "$(complete "$r/status-after.json")"
finish
