#!/usr/bin/env bash
# The skip rule: under CI a test that skips for a missing server fails and
# names what is missing; elsewhere it is skipped and listed with its reason.
# What the host refuses is listed and never fails, and a skip that gives no
# reason fails under CI.
# usage: tests/tooling/skip_rule_test.sh BUILD_FOLDER
set -uo pipefail
cd "$(dirname "$0")/../.."
source tests/tooling/checks.sh
build="${1:-build}"
tests="$build/tests/velk-linux-tests"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The PulseAudio runs of one family, with no server on PATH.
without_server() {
  env -u CI PATH=/nonexistent VELK_SKIP_LOG="$work/skips.log" "$@" "$tests" \
    --gtest_filter='Servers/ClientIdentity.*/pulseaudio' >"$work/output" 2>&1
}
cause="pulseaudio is not installed: no pulseaudio, pactl on PATH"

if [ -x "$tests" ]; then
  : >"$work/skips.log"
  without_server CI=true
  status=$?
  [ "$status" -ne 0 ] && grep -q "$cause" "$work/output" &&
    grep -q "FAILED" "$work/output"
  check "under CI a missing server fails, naming it" $? \
    "status $status: $(tail -n 5 "$work/output")"

  : >"$work/skips.log"
  without_server
  status=$?
  [ "$status" -eq 0 ] && grep -qP "^missing\t\S+/pulseaudio\t$cause\$" \
    "$work/skips.log"
  check "elsewhere a missing server is skipped and its reason kept" $? \
    "status $status: $(head -n 3 "$work/skips.log")"

  # Each skip's line is kept beside the others': scripts/skips takes a
  # skipped test that the log does not name for one without a reason.
  sed -n 's/^\[  SKIPPED \] \([^ ]*\) ([0-9]* ms)$/\1/p' "$work/output" |
    sort >"$work/skipped"
  cut -f 2 "$work/skips.log" | sort >"$work/logged"
  [ "$(grep -c . "$work/skipped")" -ge 2 ] && cmp -s "$work/skipped" "$work/logged"
  check "several tests that skip each keep their line in the log" $? \
    "skipped: $(cat "$work/skipped"); logged: $(cat "$work/logged")"
else
  check "the test binary is there" 1 "no $tests: build it first"
fi

# scripts/skips on a build folder made by hand: $1 the skip log's lines,
# $2 ctest's output.
folder_with() {
  local folder="$work/folder-$checks"
  mkdir -p "$folder"
  printf '%b' "$1" >"$folder/skips.log"
  printf '%b' "$2" >"$folder/ctest.log"
  echo "$folder"
}
skipped_line() { printf '\t%s - %s (Skipped)\\n' 1 "$1"; }

folder="$(folder_with 'refused\tA.Root\tneeds root\nnot applicable\tB.Old\tonly PipeWire\n' \
  "$(skipped_line A.Root)$(skipped_line B.Old)")"
CI=true scripts/skips "$folder" >"$work/list" 2>&1
status=$?
[ "$status" -eq 0 ] && grep -q "A.Root: refused: needs root" "$work/list" &&
  grep -q "B.Old: not applicable: only PipeWire" "$work/list"
check "under CI what the host refuses is listed and passes" $? "$(cat "$work/list")"

folder="$(folder_with '' "$(skipped_line C.Bare)")"
CI=true scripts/skips "$folder" >"$work/list" 2>&1
status=$?
[ "$status" -ne 0 ] && grep -q "C.Bare: unclassified" "$work/list"
check "under CI a skip without a reason fails" $? "$(cat "$work/list")"

folder="$(folder_with 'missing\tD.Strace\tstrace is not installed\n' "")"
env -u CI scripts/skips "$folder" >"$work/list" 2>&1
status=$?
[ "$status" -eq 0 ] && grep -q "D.Strace: missing: strace is not installed" "$work/list"
check "elsewhere what is missing is listed" $? "$(cat "$work/list")"

CI=true tests/support/skip.sh missing E.Tool "no tool" >"$work/list" 2>&1
status=$?
env -u CI tests/support/skip.sh missing E.Tool "no tool" >/dev/null 2>&1
elsewhere=$?
[ "$status" -eq 1 ] && [ "$elsewhere" -eq 77 ]
check "a ctest skip for something missing fails only under CI" $? "$(cat "$work/list")"

: >"$work/skips.log"
for name in F.First F.Second; do
  env -u CI VELK_SKIP_LOG="$work/skips.log" tests/support/skip.sh refused \
    "$name" "needs root" >/dev/null 2>&1
done
[ "$(cut -f 2 "$work/skips.log" | paste -sd ' ')" = "F.First F.Second" ]
check "two ctest skips each keep their line in the log" $? "$(cat "$work/skips.log")"

echo "the skip rule's checks: $failures of $checks failed"
[ "$failures" -eq 0 ]
