#!/usr/bin/env bash
# Installs each named Homebrew formula that has a bottle this machine can
# pour and leaves out the others, which Homebrew would build from source
# (its Intel builds left the core build matrix, and a source build can
# outlast a CI job); the build fetches a pinned release of what is missing.
# Homebrew pours a bottle built for the machine's architecture on its macOS
# release or an older one (an Intel bottle for sonoma on sequoia), or one
# tagged "all".
# usage: brew_if_bottled.sh FORMULA...
set -euo pipefail
# The runner's Homebrew as it is: an update of every formula first would
# cost minutes and could change what is bottled under the build's feet.
export HOMEBREW_NO_AUTO_UPDATE=1

major="$(sw_vers -productVersion | cut -d. -f1)"
if [ "$(uname -m)" = arm64 ]; then arch=arm64; else arch=x86_64; fi

for formula in "$@"; do
  if tag="$(brew info --json=v2 "$formula" | python3 -c '
import json, sys
major, arch = int(sys.argv[1]), sys.argv[2]
# Homebrew names its macOS bottles by release, oldest first.
releases = {"catalina": 10, "big_sur": 11, "monterey": 12, "ventura": 13,
            "sonoma": 14, "sequoia": 15, "tahoe": 26}
files = json.load(sys.stdin)["formulae"][0]["bottle"].get("stable", {}).get("files", {})
if "all" in files:
    print("all")
    sys.exit(0)
pourable = []
for tag in files:
    tag_arch, release = ("arm64", tag[6:]) if tag.startswith("arm64_") else ("x86_64", tag)
    if tag_arch == arch and releases.get(release, 99) <= major:
        pourable.append((releases[release], tag))
if not pourable:
    sys.exit(1)
print(max(pourable)[1])
' "$major" "$arch")"; then
    echo "$formula: a bottle for $tag (macOS $major, $arch)"
    brew install "$formula"
  else
    echo "$formula: no bottle for macOS $major on $arch, nor an older release;" \
         "the build fetches its pinned release"
  fi
done
