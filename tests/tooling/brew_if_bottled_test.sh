#!/usr/bin/env bash
# tests/macos/brew_if_bottled.sh against stand-in brew, sw_vers and uname
# programs: it installs a formula whose bottle Homebrew would pour (one of
# the machine's architecture for its release or an older one, or "all"),
# and no other, and never lets Homebrew update itself first.
set -uo pipefail
cd "$(dirname "$0")/../.."
script="$PWD/tests/macos/brew_if_bottled.sh"
failures=0
checks=0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# release, architecture, the bottles' tags, whether it installs
cases=(
  "15.3|x86_64|sonoma arm64_sequoia|yes"
  "15.3|arm64|arm64_sequoia sequoia|yes"
  "15.3|arm64|arm64_sonoma|yes"
  "14.6|arm64|arm64_sequoia arm64_tahoe|no"
  "26.0|x86_64|arm64_tahoe x86_64_linux|no"
  "13.7|x86_64|all|yes"
)

for row in "${cases[@]}"; do
  IFS='|' read -r release arch tags wanted <<<"$row"
  checks=$((checks + 1))
  bin="$work/$checks"
  mkdir -p "$bin"
  files="$(for tag in $tags; do printf '"%s":{},' "$tag"; done)"
  cat >"$bin/brew" <<STANDIN
#!/bin/sh
case "\$1" in
  info) echo '{"formulae":[{"bottle":{"stable":{"files":{${files%,}}}}}]}' ;;
  install) echo "\$2 \$HOMEBREW_NO_AUTO_UPDATE" >>"$bin/installed" ;;
esac
STANDIN
  printf '#!/bin/sh\necho %s\n' "$release" >"$bin/sw_vers"
  printf '#!/bin/sh\necho %s\n' "$arch" >"$bin/uname"
  chmod +x "$bin/brew" "$bin/sw_vers" "$bin/uname"
  output="$(PATH="$bin:$PATH" "$script" googletest 2>&1)"
  status=$?
  if [ "$wanted" = yes ]; then
    [ "$status" -eq 0 ] && [ "$(cat "$bin/installed" 2>/dev/null)" = "googletest 1" ]
  else
    [ "$status" -eq 0 ] && [ ! -e "$bin/installed" ]
  fi
  if [ $? -eq 0 ]; then
    echo "ok - macOS $release on $arch with bottles $tags: installs $wanted"
  else
    echo "FAIL - macOS $release on $arch with bottles $tags: wanted $wanted: $output"
    failures=$((failures + 1))
  fi
done

echo "the bottle check's checks: $failures of $checks failed"
[ "$failures" -eq 0 ]
