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
