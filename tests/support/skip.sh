#!/bin/sh
# A ctest test that cannot run here, by the rule of skips.h: a skip for
# something missing fails under CI, any other is skipped (exit 77, the
# test's SKIP_RETURN_CODE). Written to the file that VELK_SKIP_LOG names.
# usage: skip.sh missing|refused|"not applicable" TEST REASON
kind="$1" test="$2" reason="$3"
[ -z "${VELK_SKIP_LOG:-}" ] || printf '%s\t%s\t%s\n' "$kind" "$test" "$reason" >>"$VELK_SKIP_LOG"
echo "$kind: $reason"
case "${CI:-}" in "" | false | 0) ;; *)
  if [ "$kind" = missing ]; then
    echo "(CI runs every test; scripts/setup installs it)"
    exit 1
  fi ;;
esac
exit 77
