#!/usr/bin/env bash
# tests/macos/realtime_probe.sh where the SDK has not what it looks for: it
# reports, for the log, and never fails the build of the tests.
set -uo pipefail
cd "$(dirname "$0")/../.."
script="$PWD/tests/macos/realtime_probe.sh"
failures=0
checks=0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty" "$work/unrelated"
: >"$work/unrelated/other.h"

# case, the folder of headers, a line the output must hold
cases=(
  "no folder|$work/missing|no headers in $work/missing: CA_REALTIME_API not probed"
  "no header|$work/empty|no headers in $work/empty: CA_REALTIME_API not probed"
  "no procedure type|$work/unrelated|no AudioDeviceIOProc typedef in $work/unrelated"
  "no block type|$work/unrelated|no AudioDeviceIOBlock typedef in $work/unrelated"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name folder wanted <<<"$row"
  checks=$((checks + 1))
  output="$("$script" "$folder" 2>&1)"
  status=$?
  if [ "$status" -eq 0 ] && grep -qF "$wanted" <<<"$output"; then
    echo "ok - $name: goes on and says so"
  else
    echo "FAIL - $name: exit $status, wanted 0 and \"$wanted\": $output"
    failures=$((failures + 1))
  fi
done

echo "the real-time probe's checks: $failures of $checks failed"
[ "$failures" -eq 0 ]
