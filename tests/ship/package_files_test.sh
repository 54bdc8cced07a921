#!/usr/bin/env bash
# What `cmake --install` lays down, checked without touching the machine: the files and their
# modes in a staging directory; then, in a private mount namespace with the staged /usr and a
# scratch /etc laid over the machine's, the unit through `systemd-analyze verify`, the man pages
# through `man --warnings`, the completion through bash-completion, and the package's postinst
# against a missing, an existing and a dangling database.
# Usage: package_files_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root for the private mount namespace"

if [[ "${INSIDE_NAMESPACE:-}" != 1 ]]; then
  command -v unshare >/dev/null || skip "no unshare"
  top=$(mktemp -d /tmp/halvo-stage.XXXXXX)
  trap 'rm -rf "$top"' EXIT
  mkdir "$top/stage" "$top/work"
  DESTDIR=$top/stage cmake --install "$build" --prefix /usr >"$top/install.log" 2>&1 ||
    { cat "$top/install.log"; exit 1; }
  INSIDE_NAMESPACE=1 STAGE=$top/stage WORK=$top/work unshare --mount --propagation private "$0" "$@"
  exit $?
fi

source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

# --- the staged files -----------------------------------------------------------------------
for p in halvo-init halvo-wlinit halvo-dinit halvoctl; do
  expect_eq "/usr/sbin/$p" 755 "$(mode "$STAGE/usr/sbin/$p")"
done
expect_eq "/usr/lib/halvo-utils/halvo-dpkg-hook" 755 "$(mode "$STAGE/usr/lib/halvo-utils/halvo-dpkg-hook")"
expect_eq "/etc/dpkg/dpkg.cfg.d/halvo-utils" 644 "$(mode "$STAGE/etc/dpkg/dpkg.cfg.d/halvo-utils")"
cmp -s "$src/data/whlist.sql" "$STAGE/usr/share/halvo-utils/whlist.sql" || fail "schema not installed"
lists=$(cd "$STAGE/usr/share/halvo-utils/data" 2>/dev/null && find . -type f -empty -printf '%f ' | tr ' ' '\n' | sort | xargs)
expect_eq "empty special lists" "audadm_list parent_list quorin_list readonly_list script_list secadm_list trust_list" "$lists"
for d in db devctl tmp; do
  expect_eq "/etc/halvo/$d" 700 "$(mode "$STAGE/etc/halvo/$d")"
done
for f in usr/share/man/man8/halvo-init.8 usr/share/man/man8/halvo-wlinit.8 \
  usr/share/man/man8/halvo-dinit.8 usr/share/man/man8/halvoctl.8 \
  usr/share/bash-completion/completions/halvo-init usr/share/bash-completion/completions/halvo-dinit \
  usr/share/bash-completion/completions/halvoctl usr/lib/systemd/system/halvo-wlinit.service \
  usr/lib/systemd/system/halvo-dinit.service usr/lib/systemd/system/halvo-verify.service \
  usr/lib/systemd/system/halvo-verify.timer; do
  expect_eq "/$f" 644 "$(mode "$STAGE/$f")"
done
expect_eq "/etc/kernel/postinst.d/zz-halvo-utils" 755 "$(mode "$STAGE/etc/kernel/postinst.d/zz-halvo-utils")"
expect_eq "/etc/kernel/postrm.d/zz-halvo-utils" 755 "$(mode "$STAGE/etc/kernel/postrm.d/zz-halvo-utils")"
# The kernel's hooks run in lexical order: DKMS's own ("dkms") builds the modules first.
expect_eq "the kernel hook runs after dkms" "dkms zz-halvo-utils" \
  "$(printf '%s\n' zz-halvo-utils dkms | LC_ALL=C sort | xargs)"

# --- the staged /usr and a scratch /etc over the machine's --------------------------------------
work=$WORK
mkdir -p "$work"/{usr-work,etc-upper,etc-work}
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$STAGE/usr,workdir=$work/usr-work" /usr ||
  fail "cannot overlay /usr"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
  fail "cannot overlay /etc"

# The units.
if command -v systemd-analyze >/dev/null; then
  for unit in halvo-wlinit.service halvo-dinit.service halvo-verify.service halvo-verify.timer; do
    out=$(unit_verify "/usr/lib/systemd/system/$unit")
    expect_eq "systemd-analyze verify $unit exit status" 0 "$?"
    expect_eq "systemd-analyze verify $unit output" "" "$out"
  done
  # The timer's schedule: daily, caught up after a day the machine was off, spread over an hour.
  for setting in OnCalendar=daily Persistent=true RandomizedDelaySec=1h; do
    grep -qx "$setting" /usr/lib/systemd/system/halvo-verify.timer || fail "halvo-verify.timer lacks $setting"
  done
else
  fail "systemd-analyze missing (scripts/install-deps installs systemd)"
fi

# The man pages: rendered the way lintian checks them, with every groff warning on. From a copy
# outside any manual hierarchy: man-db keeps a formatted page of one inside it in the machine's
# own /var/cache/man.
mkdir -p "$work/pages"
for page in halvo-init halvo-wlinit halvo-dinit halvoctl; do
  cp "/usr/share/man/man8/$page.8" "$work/pages/$page.8"
  rendered=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$work/pages/$page.8" 2>&1 >/dev/null)
  expect_eq "man --warnings $page" "" "$rendered"
  text=$(MANWIDTH=80 man -l "$work/pages/$page.8" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "$page(8) has no $section section"
  done
done
# Every long option of halvo-init's usage is in its page, and the page names no other.
usage_opts=$("$build/bin/halvo-init" --help | grep -o -- '--[a-z-]*' | sort -u | xargs)
page_opts=$(grep -o '\\-\\-[a-z\\-]*' /usr/share/man/man8/halvo-init.8 | sed 's/\\//g' | sort -u | xargs)
for o in $usage_opts --relabel-exectl; do
  grep -qw -- "$o" <<<"$page_opts" || fail "halvo-init(8) lacks $o"
done
for o in $page_opts; do
  grep -q -- "{\"${o#--}\"" "$src/init/command_line.cpp" || fail "halvo-init(8) names unknown $o"
done

# The completion, through bash-completion as an interactive shell loads it.
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  tree=$work/tree
  mkdir -p "$tree/a dir/sub" "$tree/bdir"
  : >"$tree/file1"
  completions=$(
    cd "$tree" || exit 1
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    complete_line() {
      COMP_LINE=$2
      COMP_POINT=${#COMP_LINE}
      read -ra COMP_WORDS <<<"$COMP_LINE"
      [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=()
      __load_completion "$1"
      $(complete -p "$1" | sed 's/.*-F \([^ ]*\) .*/\1/') "$1" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}"
      printf '%s|' "$2" "$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd,)"
      echo
    }
    complete_line halvo-init "halvo-init --ro"
    complete_line halvo-init "halvo-init --set-"
    complete_line halvo-init "halvo-init -o "
    complete_line halvo-init "halvo-init --rootmnt a"
    complete_line halvo-init "halvo-init --rootmnt="
    complete_line halvo-init "halvo-init --scan "
    complete_line halvo-init "halvo-init --init-whlist f"
    complete_line halvo-dinit "halvo-dinit --"
    complete_line halvoctl "halvoctl v"
    complete_line halvoctl "halvoctl verify --j"
    complete_line halvoctl "halvoctl status --"
    complete_line halvoctl "halvoctl why --root a"
    complete_line halvoctl "halvoctl b"
    complete_line halvoctl "halvoctl block --"
    complete_line halvoctl "halvoctl service "
    complete_line halvoctl "halvoctl service printer o"
    complete_line halvoctl "halvoctl wireless --dry-run u"
    complete_line halvoctl "halvoctl pci r"
    complete_line halvoctl "halvoctl t"
    complete_line halvoctl "halvoctl trust "
    complete_line halvoctl "halvoctl trust add --"
    complete_line halvoctl "halvoctl trust add a"
    complete_line halvoctl "halvoctl trust remove --"
    complete_line halvoctl "halvoctl verify --p"
  )
  expect_eq "completions" "halvo-init --ro|--rootmnt|
halvo-init --set-|--set-special,--set-xattr|
halvo-init -o |a dir,bdir|
halvo-init --rootmnt a|a dir|
halvo-init --rootmnt=|a dir,bdir|
halvo-init --scan |a dir,bdir,file1|
halvo-init --init-whlist f|file1|
halvo-dinit --|--help,--init-devctl|
halvoctl v|verify|
halvoctl verify --j|--jobs,--json|
halvoctl status --|--help,--json,--root|
halvoctl why --root a|a dir|
halvoctl b|block|
halvoctl block --|--dry-run,--help|
halvoctl service |bluetooth,printer|
halvoctl service printer o|off,on|
halvoctl wireless --dry-run u|unblock|
halvoctl pci r|remove,rescan|
halvoctl t|trust|
halvoctl trust |add,remove|
halvoctl trust add --|--dry-run,--help,--json,--recursive,--root|
halvoctl trust add a|a dir|
halvoctl trust remove --|--dry-run,--help,--json,--root|
halvoctl verify --p|--prometheus|" "$completions"
else
  fail "bash-completion missing (scripts/install-deps installs it)"
fi

# The postinst, on the scratch /etc.
postinst=$src/debian/halvo-utils.postinst
db=/etc/halvo/db/whlist.db
rm -rf /etc/halvo
"$postinst" configure || fail "postinst failed on a fresh system"
expect_eq "created database mode" 600 "$(mode $db)"
for d in db devctl tmp; do expect_eq "/etc/halvo/$d after postinst" 700 "$(mode /etc/halvo/$d)"; done
expect_eq "created database schema" "$(sqlite3 :memory: ".read $src/data/whlist.sql" .schema)" \
  "$(sqlite3 "$db" .schema)"
expect_eq "created relabel status" 0 "$(sqlite3 "$db" 'select relabel from relabel_status')"
expect_eq "files left in db/" "whlist.db" "$(ls -A /etc/halvo/db | xargs)"

# An existing database is never touched, whatever it holds; nor is a link at its place.
sqlite3 "$db" "insert into exectl_whlist values ('/bin/x', 'h', 'program', 'trusted'); update relabel_status set relabel=1"
before=$(stat -c '%i %Y %s' $db; sha256sum $db)
"$postinst" configure || fail "postinst failed over an existing database"
expect_eq "existing database" "$before" "$(stat -c '%i %Y %s' $db; sha256sum $db)"
printf 'not a database' >$db
"$postinst" configure || fail "postinst failed over an existing file"
expect_eq "existing file" "not a database" "$(cat $db)"
rm $db
ln -s /nowhere/whlist.db $db
"$postinst" configure || fail "postinst failed over a dangling link"
expect_eq "dangling link" /nowhere/whlist.db "$(readlink $db)"
expect_eq "files left in db/ after the runs" "whlist.db" "$(ls -A /etc/halvo/db | xargs)"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all package file checks passed"
