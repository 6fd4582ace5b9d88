#!/usr/bin/env bash
# The demo: builds the driver, the outstation simulator and the monitor,
# starts two simulated outstations on this machine (127.0.0.1) and shows the
# driver's tags live until Ctrl-C. Installs missing Debian packages first
# (as root, or through sudo).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
ports=2404,2405
build_first=1
monitor_args=()

usage() {
  cat <<'TEXT'
Usage: bash scripts/demo.sh [options]
  --seconds N      stop after N seconds (default: at Ctrl-C)
  --json           the monitor prints one JSON object per tag per snapshot
  --plain          the monitor prints plain snapshots, also on a terminal
  --log FILE       the monitor also writes every driver line to FILE
  --pane LEVEL     driver lines below the table: debug, info, warn (default), error, all
  --http PORT      the monitor serves its web view on 127.0.0.1:PORT instead
  --allow-commands with --http: the web view may send commands
  --ports A,B      loopback ports of the two outstations (default 2404,2405)
  --build-dir DIR  build folder (default: build/, the one the tests use)
  --no-build       use what is already built; do not install or build
TEXT
}

die() {
  echo "demo.sh: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --seconds|--log|--pane|--http)
      [ $# -ge 2 ] || die "$1 needs a value"
      monitor_args+=("$1" "$2"); shift 2 ;;
    --seconds=*|--log=*|--pane=*|--http=*|--json|--plain|--allow-commands) monitor_args+=("$1"); shift ;;
    --ports) [ $# -ge 2 ] || die "--ports needs A,B"; ports=$2; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || die "--build-dir needs a folder"; build=$2; shift 2 ;;
    --no-build) build_first=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; die "see bash scripts/demo.sh --help" ;;
  esac
done

port_re='^[0-9]{1,5}$'
IFS=, read -r port_a port_b extra <<<"$ports"
[[ ${port_a:-} =~ $port_re && ${port_b:-} =~ $port_re && -z ${extra:-} ]] || die "--ports needs two port numbers, e.g. 2404,2405"
((port_a >= 1 && port_a <= 65535 && port_b >= 1 && port_b <= 65535 && port_a != port_b)) ||
  die "--ports needs two different ports from 1 to 65535"

if [ "$build_first" = 1 ]; then
  bash "$root/scripts/install-deps.sh" demo
  # The same configuration as scripts/test.sh, so both share one build folder;
  # without the test set (scripts/install-deps.sh test) tests and benchmarks are left out.
  without_tests=()
  bash "$root/scripts/install-deps.sh" --check test || without_tests=(-DIEC104_BUILD_TESTS=OFF -DIEC104_BUILD_BENCH=OFF)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${without_tests[@]+"${without_tests[@]}"} >/dev/null
  cmake --build "$build" -j"$(nproc)" --target IEC60870_5_104_Master_Driver iec104-monitor iec104-sim iec104-check
fi

[ -d "$build" ] || die "$build does not exist; run without --no-build"
build=$(cd "$build" && pwd)
sim=$build/iec104-sim
monitor=$build/iec104-monitor
for program in "$sim" "$monitor" "$build/libIEC60870_5_104_Master_Driver.so"; do
  [ -e "$program" ] || die "$program is missing; run without --no-build"
done

demo=$root/examples/demo
config=$demo/demo-config.xml
# One log per pair of ports, so demos on other ports (the tests run two at once) never share one.
sim_log=$build/demo-simulator.log
[ "$ports" = 2404,2405 ] || sim_log=$build/demo-simulator-$port_a.log
work=$(mktemp -d /tmp/iec104-demo-XXXXXX)
sim_pid=

cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# Ctrl-C reaches the monitor, which stops the driver and ends; the script then
# goes on to stop the simulator.
trap 'exit 130' TERM HUP

if [ "$ports" != 2404,2405 ]; then
  sed -e "s|<Port>2404</Port>|<Port>$port_a</Port>|" -e "s|<Port>2405</Port>|<Port>$port_b</Port>|" \
    "$config" >"$work/demo-config.xml"
  config=$work/demo-config.xml
fi

# Both sides keep time in UTC, so time-tagged values carry the same clock in
# every season (the driver reads time tags as standard time). The simulator
# runs in a session of its own, so that Ctrl-C on the terminal reaches only the
# monitor: the driver stops while its outstations are still there, and the
# EXIT trap stops the simulator afterwards.
setsid "$sim" --utc \
  --station "port=$port_a,ca=1,points=$demo/north.points" \
  --station "port=$port_b,ca=2,points=$demo/south.points" >"$sim_log" 2>&1 &
sim_pid=$!
# Should this script be killed outright (no EXIT trap), take the simulator
# with it: a watcher in the simulator's own session.
setsid bash -c 'while kill -0 "$1" && kill -0 "$2"; do sleep 1; done 2>/dev/null; kill -TERM "$2" 2>/dev/null' \
  _ "$$" "$sim_pid" </dev/null >/dev/null 2>&1 &

# Wait until both outstations listen (the simulator says so), at most 5 s.
for _ in $(seq 50); do
  [ "$(grep -c 'listening on' "$sim_log" || true)" -ge 2 ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$(grep -c 'listening on' "$sim_log" || true)" -lt 2 ]; then
  echo "demo.sh: the simulator did not start:" >&2
  cat "$sim_log" >&2
  echo "demo.sh: choose other ports with --ports A,B" >&2
  exit 1
fi

cat >&2 <<TEXT
demo.sh: outstation North (common address 1) on 127.0.0.1:$port_a, South (common address 2) on 127.0.0.1:$port_b
demo.sh: simulator log: $sim_log
demo.sh: check a configuration before a site uses it: $build/iec104-check $config
demo.sh: iec104-monitor $config (times in UTC; Ctrl-C stops)
TEXT

status=0
TZ=UTC "$monitor" ${monitor_args[@]+"${monitor_args[@]}"} "$config" || status=$?
exit "$status"
