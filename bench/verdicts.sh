# What bench/run's verdicts rest on, apart from the figures: each
# measurement run in a frame that names it when it fails, the run that
# fails at its end if any did, and the check that the design's floor does
# what the design does. Sourced by bench/run; tests/tooling runs it on
# made-up measurements and floors.

# The reporting frame. `measure NAME FUNCTION` runs one measurement in a
# subshell of its own, which ends whatever it started, and prints its
# figures (the report's section of that name, in bench/run) at once; a measurement
# that fails is named, and the run goes on to the next and fails at its end.
failed=()
churn_pid=""
recorders=()
stop_helpers() {
  [ -n "$churn_pid" ] && kill "$churn_pid" 2>/dev/null || true
  [ ${#recorders[@]} -gt 0 ] && kill "${recorders[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
measure() {  # name, function and its arguments
  local name="$1" status
  shift
  echo "$name ..." >&2
  set +e
  (
    set -e
    trap stop_helpers EXIT
    "$@"
  )
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "$name: FAILED (status $status; see above)"
    failed+=("$name")
  fi
}
# The floor measures the design only while it does what the design does:
# its line is written before it exits, through a pipe and into a file alike,
# at every run. A floor that exits before its worker has written is cheaper
# than the design, and every ratio to it wrong, so start-up is not timed
# unless this holds.
floor_writes_its_line() {  # floor, a folder for its line
  local floor_line='{"microphone":"granted","systemAudio":"supported"}'
  local floor="$1" line="$2/floor.line" run through_pipe written
  for run in $(seq 50); do
    through_pipe="$("$floor" 2>&1 >/dev/null | cat)"
    "$floor" 2>"$line" >/dev/null
    for written in "$through_pipe" "$(cat "$line")"; do
      if [ "$written" != "$floor_line" ]; then
        echo "bench/run: the floor exited without its line at run $run" \
          "(wrote '$written'), so it would not measure the design" >&2
        return 1
      fi
    done
  done
}

# Ends the run: it fails, naming them, where any measurement failed.
finish_run() {
  if [ ${#failed[@]} -gt 0 ]; then
    printf 'bench: %s failed:' "${#failed[@]}"
    printf ' "%s"' "${failed[@]}"
    echo
    exit 1
  fi
}
