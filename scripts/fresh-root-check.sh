#!/usr/bin/env bash
# Runs README's two commands as a new user would, in a fresh Debian 12 root:
# builds a minimal bookworm root with mmdebstrap (installed first if missing),
# clones this repository's committed HEAD into it, and runs in it, as root,
#   1. the demo, headless: bash scripts/demo.sh --seconds N --plain
#   2. the tests:          bash scripts/test.sh
# pinned to the first two cores (taskset), as a small machine would have.
# Prints PASS or FAIL per command and exits non-zero if one failed. Needs
# root (chroot, mounts) and the Debian archive this machine's apt uses.
#
# Usage: scripts/fresh-root-check.sh [options]
#   --dir DIR         where the root goes (default: a new folder in /var/tmp)
#   --cores N         pin to the first N cores (default 2; 0 = not pinned)
#   --stages LIST     IEC104_TEST_STAGES for the test command (default: all)
#   --demo-seconds N  how long the demo runs (default 40)
#   --skip-demo, --skip-tests  leave one of the two commands out
#   --keep            keep the root afterwards (it is removed by default)
# Uncommitted changes are not tested: commit first.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=
cores=2
stages=
demo_seconds=40
run_demo=1
run_tests=1
keep=0

die() {
  echo "fresh-root-check.sh: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --dir) [ $# -ge 2 ] || die "--dir needs a folder"; dir=$2; shift 2 ;;
    --cores) [[ ${2:-} =~ ^[0-9]+$ ]] || die "--cores needs a number"; cores=$2; shift 2 ;;
    --stages) [ $# -ge 2 ] || die "--stages needs a list"; stages=$2; shift 2 ;;
    --demo-seconds) [[ ${2:-} =~ ^[0-9]+$ ]] || die "--demo-seconds needs a number"; demo_seconds=$2; shift 2 ;;
    --skip-demo) run_demo=0; shift ;;
    --skip-tests) run_tests=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, chroot and mounts)"
command -v git >/dev/null || die "needs git to clone the repository"
if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-root-check.sh: installing mmdebstrap"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi
if [ "$cores" -gt 0 ]; then
  command -v taskset >/dev/null || die "--cores needs taskset (util-linux)"
  [ "$cores" -le "$(nproc)" ] || die "--cores $cores: this machine has $(nproc)"
fi

head=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  echo "fresh-root-check.sh: note: uncommitted changes are not in the root; testing $head"

if [ -z "$dir" ]; then
  dir=$(mktemp -d /var/tmp/iec104-fresh-root-XXXXXX)
else
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
fi
dir=$(cd "$dir" && pwd)
root=$dir/root
logs=$dir/logs
mkdir -p "$logs"
cleanup() {
  if [ "$keep" = 1 ]; then
    echo "fresh-root-check.sh: root kept in $root, logs in $logs"
  else
    rm -rf "$root"
    echo "fresh-root-check.sh: logs in $logs"
  fi
}
trap cleanup EXIT

# The archive this machine's apt uses, when it is a bookworm one; otherwise
# mmdebstrap's own default.
mirror=()
for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [ -s "$sources" ] && grep -q '^[^#]*bookworm' "$sources"; then
    mirror=("$sources")
    break
  fi
done

echo "fresh-root-check.sh: building a minbase bookworm root in $root"
started=$SECONDS
if ! mmdebstrap --variant=minbase --quiet bookworm "$root" ${mirror[@]+"${mirror[@]}"} >"$logs/mmdebstrap.log" 2>&1; then
  tail -n 30 "$logs/mmdebstrap.log" >&2
  die "mmdebstrap failed (log: $logs/mmdebstrap.log)"
fi
echo "fresh-root-check.sh: root ready in $((SECONDS - started)) s"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The root reaches the registries the way this machine does: a machine whose
# traffic passes a TLS proxy trusts its certificate authority through files
# in /usr/local/share/ca-certificates (and Node through NODE_EXTRA_CA_CERTS).
# They are no part of the project; without them npm in the root refuses the
# proxy's certificate.
extra_ca=
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  cat /usr/local/share/ca-certificates/*.crt >"$root/etc/fresh-root-check-ca.crt"
  extra_ca=/etc/fresh-root-check-ca.crt
fi

# The committed HEAD, as a clone would bring it (git runs here, not in the root).
git -C "$repo" bundle create "$dir/head.bundle" HEAD >/dev/null 2>&1
git clone -q "$dir/head.bundle" "$root/root/iec104"
git -C "$root/root/iec104" -c advice.detachedHead=false checkout -q --detach "$head"
rm -f "$dir/head.bundle"

pin=()
[ "$cores" -eq 0 ] || pin=(taskset -c "0-$((cores - 1))")

# One command in the root, in a mount namespace of its own so that its
# /proc, /sys, /dev and /dev/shm go away with it.
in_root() {
  local name=$1
  shift
  local envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
  [ -z "$stages" ] || envs+=("IEC104_TEST_STAGES=$stages")
  [ -z "$extra_ca" ] || envs+=("NODE_EXTRA_CA_CERTS=$extra_ca")
  ${pin[@]+"${pin[@]}"} unshare --mount --propagation private -- bash -c '
    set -e
    r=$1; shift
    # The root a mount point of its own, as / is on a machine: ip -n and
    # ip netns exec make / a slave mount, which fails on a plain folder.
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount -t sysfs sys "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/dev/shm"
    mount -t tmpfs tmpfs "$r/tmp"
    exec chroot "$r" "$@"' _ "$root" env -i "${envs[@]}" bash -c "cd /root/iec104 && $*" \
    </dev/null >"$logs/$name.log" 2>&1
}

results=()
failed=0
report() {
  local name=$1 status=$2 seconds=$3
  if [ "$status" -eq 0 ]; then
    results+=("PASS  $name  ($seconds s)")
  else
    results+=("FAIL  $name  (exit $status after $seconds s; log: $logs/$name.log)")
    failed=1
    echo "---- last lines of $name ----" >&2
    tail -n 40 "$logs/$name.log" >&2
  fi
}

if [ "$run_demo" = 1 ]; then
  echo "fresh-root-check.sh: demo: bash scripts/demo.sh --seconds $demo_seconds --plain"
  t=$SECONDS
  status=0
  in_root demo "bash scripts/demo.sh --seconds $demo_seconds --plain" || status=$?
  # The demo passes when both outstations reached data transfer and their tags were filled.
  if [ "$status" -eq 0 ]; then
    for station in North South; do
      grep -q "^$station .*data transfer" "$logs/demo.log" || { echo "no '$station ... data transfer' line" >>"$logs/demo.log"; status=1; }
    done
    grep -q ' good ' "$logs/demo.log" || { echo "no tag read good" >>"$logs/demo.log"; status=1; }
  fi
  report demo "$status" $((SECONDS - t))
fi

if [ "$run_tests" = 1 ]; then
  echo "fresh-root-check.sh: tests: bash scripts/test.sh${stages:+ (IEC104_TEST_STAGES=$stages)}"
  t=$SECONDS
  status=0
  in_root tests "bash scripts/test.sh" || status=$?
  report tests "$status" $((SECONDS - t))
fi

echo
if [ "$cores" -eq 0 ]; then pinned="all $(nproc) cores"; else pinned="pinned to $cores cores"; fi
echo "fresh-root-check.sh: HEAD $head, $pinned"
for line in "${results[@]}"; do echo "  $line"; done
exit "$failed"
