#!/usr/bin/env bash
# scripts/setup against stand-in apt-get, dpkg-query and sudo programs: it
# removes nothing, leaves out a package that would remove another and says
# so, does nothing when nothing is missing, and waits for a held lock.
set -uo pipefail
cd "$(dirname "$0")/../.."
source tests/tooling/checks.sh
setup="$PWD/scripts/setup"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A stand-in world in $1: bin/ with the stand-ins; absent, the packages not
# installed; conflicts, "package other" lines for a package whose install
# removes another ("package+package other" for two that remove it only
# together); changed, lines of that kind that hold only once the
# simulation is over, as when another package manager ran meanwhile;
# calls, each apt-get call; removed, what an install took away; list-lock
# and dpkg-lock, locks held while the files are there. Like apt, an install
# given --no-remove that would remove a package removes nothing and fails.
make_world() {
  local world="$1"
  mkdir -p "$world/bin" "$world/swift/usr/lib/swift/linux"
  touch "$world/swift/usr/lib/swift/linux/libdispatch.so" "$world/absent" \
    "$world/conflicts" "$world/changed" "$world/calls" "$world/removed"
  cat >"$world/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
package="${*: -1}"
grep -qx "$package" "$WORLD/absent" && exit 1
printf 'install ok installed'
EOF
  cat >"$world/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
  cat >"$world/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$WORLD/calls"
simulate=false no_remove=false timeout=0 command="" names=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) [[ "$2" == DPkg::Lock::Timeout=* ]] && timeout="${2#*=}"; shift ;;
    -s) simulate=true ;;
    --no-remove) no_remove=true ;;
    -*) ;;
    *) if [ -z "$command" ]; then command="$1"; else names+=("$1"); fi ;;
  esac
  shift
done
if [ "$command" = update ]; then
  if [ -e "$WORLD/list-lock" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
  exit 0
fi
# What installing the names together removes, by the files given.
removes() {
  local named=" ${names[*]} "
  cat "$@" | while read -r packages other; do
    local all=true package
    for package in ${packages//+/ }; do
      [[ "$named" == *" $package "* ]] || all=false
    done
    if $all; then echo "$other"; fi
  done | sort -u
}
if $simulate; then
  for other in $(removes "$WORLD/conflicts"); do echo "Remv $other [1.0]"; done
  for name in "${names[@]}"; do echo "Inst $name (1.0 Debian:12)"; done
  exit 0
fi
# dpkg's lock: apt waits for it only when given a timeout.
if [ -e "$WORLD/dpkg-lock" ]; then
  if [ "$timeout" -le 0 ]; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
    exit 100
  fi
  touch "$WORLD/waiting-for-dpkg"
  deadline=$((SECONDS + timeout))
  while [ -e "$WORLD/dpkg-lock" ]; do
    [ "$SECONDS" -lt "$deadline" ] || exit 100
    sleep 0.01
  done
fi
removed="$(removes "$WORLD/conflicts" "$WORLD/changed")"
if [ -n "$removed" ] && $no_remove; then
  echo "E: Packages need to be removed but remove is disabled." >&2
  exit 100
fi
[ -z "$removed" ] || echo "$removed" >>"$WORLD/removed"
for name in "${names[@]}"; do
  sed -i "/^$name\$/d" "$WORLD/absent"
done
EOF
  chmod +x "$world/bin/"*
}

# Runs setup in world $1 with arguments $2...; its output in $1/output.
run_setup() {
  local world="$1"
  shift
  WORLD="$world" PATH="$world/bin:$PATH" DISPATCH_ROOT="$world/swift" \
    SETUP_LOCK_POLL=0.02 "$setup" "$@" >"$world/output" 2>&1
}

# Waits for file $1 to exist or to hold text $2, for up to 10 s.
wait_for() {
  local deadline=$((SECONDS + 10))
  until [ -e "$1" ] && { [ -z "${2:-}" ] || grep -q -- "$2" "$1"; }; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# PulseAudio would remove pipewire-alsa; strace is missing too.
conflict_world() {
  make_world "$1"
  printf 'pulseaudio\nstrace\n' >"$1/absent"
  echo "pulseaudio pipewire-alsa" >"$1/conflicts"
}

w="$work/conflict"
conflict_world "$w"
run_setup "$w"
status=$?
check "a conflict: setup succeeds" "$status" "$(cat "$w/output")"
[ ! -s "$w/removed" ]
check "a conflict: nothing is removed" $? "$(cat "$w/removed")"
grep -q "leaving out pulseaudio: installing it would remove pipewire-alsa" "$w/output" &&
  grep -q "tests on PulseAudio" "$w/output"
check "a conflict: setup says what it left out and what will not run" $? \
  "$(cat "$w/output")"
grep -qx strace "$w/absent"
[ $? -ne 0 ] && grep -qx pulseaudio "$w/absent"
check "a conflict: the rest is installed" $? "$(cat "$w/absent")"

# Each installs cleanly alone; together they would remove pipewire-alsa.
w="$work/pair"
make_world "$w"
printf 'pipewire-pulse\npulseaudio\nstrace\n' >"$w/absent"
echo "pipewire-pulse+pulseaudio pipewire-alsa" >"$w/conflicts"
run_setup "$w"
status=$?
[ "$status" -ne 0 ] && [ ! -s "$w/removed" ] &&
  grep -q "apt would remove a package to install .* together; nothing is installed" \
    "$w/output" && grep -q "Remv pipewire-alsa" "$w/output"
check "two that remove a package only together: nothing is removed, and it says so" \
  $? "status $status: $(cat "$w/output" "$w/removed")"
[ "$(grep -c . "$w/absent")" -eq 3 ]
check "two that remove a package only together: nothing is installed" $? \
  "$(cat "$w/absent")"

# Something changed between the simulation and the install: only
# --no-remove keeps apt from removing what the simulation did not show.
w="$work/changed"
make_world "$w"
echo strace >"$w/absent"
echo "strace pipewire-alsa" >"$w/changed"
run_setup "$w"
status=$?
[ "$status" -ne 0 ] && [ ! -s "$w/removed" ]
check "a removal that the simulation did not show: nothing is removed" $? \
  "status $status: $(cat "$w/output" "$w/removed")"

w="$work/dry-run"
conflict_world "$w"
run_setup "$w" --dry-run
status=$?
grep -q "would install strace" "$w/output" &&
  grep -q "leaving out pulseaudio" "$w/output" && [ "$status" = 0 ]
check "a dry run says what it would install and leave out" $? \
  "$(cat "$w/output")"
! grep -v -- ' -s ' "$w/calls" | grep -q . && grep -qx 'pulseaudio' "$w/absent" &&
  grep -qx 'strace' "$w/absent"
check "a dry run changes nothing" $? "$(cat "$w/calls")"

w="$work/complete"
make_world "$w"
run_setup "$w"
status=$?
[ "$status" = 0 ] && [ ! -s "$w/calls" ] && [ ! -s "$w/output" ]
check "nothing missing: setup does nothing" $? \
  "$(cat "$w/calls" "$w/output")"

w="$work/list-lock"
make_world "$w"
echo strace >"$w/absent"
touch "$w/list-lock"
run_setup "$w" &
setup_pid=$!
wait_for "$w/output" "waiting up to 300 s for the package lists: Could not get lock"
check "a held list lock: setup says it waits" $? "$(cat "$w/output")"
rm "$w/list-lock"
wait "$setup_pid"
status=$?
[ "$status" = 0 ] && ! grep -qx strace "$w/absent"
check "a held list lock: setup installs once it is released" $? \
  "$(cat "$w/output")"

w="$work/dpkg-lock"
make_world "$w"
echo strace >"$w/absent"
touch "$w/dpkg-lock"
run_setup "$w" &
setup_pid=$!
wait_for "$w/waiting-for-dpkg"
check "a held dpkg lock: apt is told to wait for it" $? "$(cat "$w/calls")"
rm "$w/dpkg-lock"
wait "$setup_pid"
status=$?
[ "$status" = 0 ] && ! grep -qx strace "$w/absent"
check "a held dpkg lock: setup installs once it is released" $? \
  "$(cat "$w/output")"

echo "the setup's checks: $failures of $checks failed"
[ "$failures" -eq 0 ]
