#!/usr/bin/env bash
# bench/run's verdicts, on made-up measurements and floors: a measurement
# that fails, at its end or part-way, is named and fails the run at its
# end, while the others still run; the floor's check passes only a floor
# that writes its line at every run, through a pipe and into a file alike,
# as the built floor does.
# usage: tests/tooling/bench_run_test.sh BUILD_FOLDER
set -uo pipefail
cd "$(dirname "$0")/../.."
source tests/tooling/checks.sh
build="${1:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A run of bench/run's frame over the measurements named, each a function
# below; its output in $work/run.
run_of() {
  (
    set -euo pipefail
    source bench/verdicts.sh
    figures() { echo "figures of $1"; }
    fails() { return 3; }
    fails_part_way() {
      false
      echo "figures after a failed step"
    }
    for measurement in "$@"; do measure "$measurement" "$measurement" "$measurement"; done
    finish_run
  ) >"$work/run" 2>&1
}

run_of figures figures
status=$?
[ "$status" -eq 0 ] && ! grep -q FAILED "$work/run" &&
  [ "$(grep -c "figures of" "$work/run")" -eq 2 ]
check "measurements that succeed: the run succeeds" $? "status $status: $(cat "$work/run")"

run_of figures fails figures
status=$?
[ "$status" -eq 1 ] && grep -q "^fails: FAILED (status 3; see above)$" "$work/run" &&
  grep -q '^bench: 1 failed: "fails"$' "$work/run" &&
  [ "$(grep -c "figures of" "$work/run")" -eq 2 ]
check "a measurement that fails: named, the others run, the run fails" $? \
  "status $status: $(cat "$work/run")"

run_of fails_part_way figures
status=$?
[ "$status" -eq 1 ] && grep -q "^fails_part_way: FAILED" "$work/run" &&
  ! grep -q "figures after a failed step" "$work/run"
check "a measurement whose step fails: it stops there and the run fails" $? \
  "status $status: $(cat "$work/run")"

# Stand-in floors, each writing its line as its case says.
line='{"microphone":"granted","systemAudio":"supported"}'
stand_in() {  # name, the condition of writing the line
  cat >"$work/$1" <<FLOOR
#!/usr/bin/env bash
runs="\$(cat "$work/$1.runs" 2>/dev/null || echo 0)"
echo \$((runs + 1)) >"$work/$1.runs"
if $2; then printf '%s\n' '$line' >&2; fi
FLOOR
  chmod +x "$work/$1"
}
stand_in always true
stand_in into-a-pipe-only '[ -p /dev/stderr ]'
stand_in into-a-file-only '[ -f /dev/stderr ]'
stand_in all-but-once '[ "$runs" -ne 70 ]'

floor_check() {  # floor
  (
    source bench/verdicts.sh
    floor_writes_its_line "$1" "$work"
  ) >"$work/floor" 2>&1
}

floor_check "$work/always"
check "a floor that writes its line at every run passes" $? "$(cat "$work/floor")"
for floor in into-a-pipe-only into-a-file-only all-but-once; do
  floor_check "$work/$floor"
  status=$?
  [ "$status" -ne 0 ] && grep -q "the floor exited without its line" "$work/floor"
  check "a floor that writes its line $floor is refused" $? \
    "status $status: $(cat "$work/floor")"
done

if [ -x "$build/velk-bench-floor" ]; then
  floor_check "$build/velk-bench-floor"
  check "the built floor writes its line at every run" $? "$(cat "$work/floor")"
else
  check "the floor is built" 1 "no $build/velk-bench-floor: build it first"
fi

echo "bench/run's checks: $failures of $checks failed"
[ "$failures" -eq 0 ]
