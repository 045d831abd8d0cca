# The tooling tests' one verdict: `check NAME STATUS [DETAIL]` counts a check
# and prints it, failed unless STATUS is 0; `checks` and `failures` hold the
# counts for the test's last line and exit status.
failures=0
checks=0

check() {
  local name="$1" verdict="$2" detail="${3:-}"
  checks=$((checks + 1))
  if [ "$verdict" = 0 ]; then
    echo "ok - $name"
  else
    echo "FAIL - $name${detail:+: $detail}"
    failures=$((failures + 1))
  fi
}
