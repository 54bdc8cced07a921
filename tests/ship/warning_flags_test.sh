#!/usr/bin/env bash
# Warnings are errors only where asked for: a configuration as users and packagers make it
# (any build type, their own flags) compiles without -Werror, one with HALVO_WERROR=ON with it.
# Only configures, into scratch directories; nothing is compiled.
# Usage: warning_flags_test.sh SOURCE_DIR
set -uo pipefail
src=$1
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

top=$(mktemp -d /tmp/halvo-flags.XXXXXX)
trap 'rm -rf "$top"' EXIT

# How many compile commands carry -Werror in a configuration with the options given.
werror_commands() {
  local dir=$top/$1
  shift
  cmake -S "$src" -B "$dir" -DHALVO_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" \
    >"$dir.log" 2>&1 || { cat "$dir.log"; echo configure-failed; return; }
  grep -c -- '-Werror\b' "$dir/compile_commands.json"
}

expect_eq "-Werror in a Release configuration" 0 "$(werror_commands release -DCMAKE_BUILD_TYPE=Release)"
expect_eq "-Werror in a default configuration" 0 "$(werror_commands default)"
with=$(werror_commands werror -DCMAKE_BUILD_TYPE=Release -DHALVO_WERROR=ON)
[[ $with =~ ^[0-9]+$ && $with -gt 0 ]] || fail "HALVO_WERROR=ON: no compile command has -Werror ($with)"
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all warning flag checks passed"
