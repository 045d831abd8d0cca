#!/usr/bin/env bash
# Says whether the SDK marks the device's input procedure types as real-time
# (CA_REALTIME_API): the function type AudioDeviceIOProc, and the block type
# AudioDeviceIOBlock, which the probe's procedure is passed as. It only
# reports, for the log of the build: the layer compiles either way, so
# headers or a declaration that are not there are said, and the build goes
# on.
# usage: realtime_probe.sh HEADERS (Core Audio's folder of headers)
set -uo pipefail
folder="${1:?usage: realtime_probe.sh HEADERS}"

headers=()
for header in "$folder"/*.h; do
  [ -r "$header" ] && headers+=("$header")
done
if [ ${#headers[@]} -eq 0 ]; then
  echo "no headers in $folder: CA_REALTIME_API not probed"
  exit 0
fi
# name, how the declaration spells it
for type in "AudioDeviceIOProc|*AudioDeviceIOProc" \
            "AudioDeviceIOBlock|^AudioDeviceIOBlock"; do
  name="${type%%|*}"
  # The declaration from the two lines before its name (the attribute and
  # "typedef" may stand there) to its semicolon.
  declaration="$(awk -v spelled="(${type#*|})" '
    !found && index($0, spelled) { found = 1; print before2; print before1 }
    found { print } found && /;/ { exit }
    { before2 = before1; before1 = $0 }' "${headers[@]}")"
  if [ -z "$declaration" ]; then
    echo "no $name typedef in $folder: CA_REALTIME_API not probed for it"
    continue
  fi
  echo "$name:"
  echo "$declaration"
  if grep -q CA_REALTIME_API <<<"$declaration"; then
    echo "this SDK marks $name with CA_REALTIME_API"
  else
    echo "this SDK does not mark $name with CA_REALTIME_API"
  fi
done
exit 0
