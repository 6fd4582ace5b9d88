#!/usr/bin/env bash
# Runs one browser test of the monitor's web view, or (--install) installs
# its Node packages. Exit 77 (skipped) when what a browser test needs is
# missing: chromium on PATH, node and npm (scripts/install-deps.sh test).
#   run.sh --install SOURCE_DIR WORK_DIR   npm ci into WORK_DIR
#   run.sh SOURCE_DIR WORK_DIR TEST.js SIM MONITOR
#                                          node --test TEST.js with WORK_DIR's packages,
#                                          the built iec104-sim and iec104-monitor
set -euo pipefail

skip() {
  echo "browser test skipped: $*"
  exit 77
}

install=0
if [ "${1:-}" = --install ]; then
  install=1
  shift
fi
src=$1
work=$2

command -v chromium >/dev/null || command -v chromium-browser >/dev/null ||
  skip "no chromium on PATH (Debian package chromium)"
command -v node >/dev/null || skip "no node on PATH (Debian package nodejs)"
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' ||
  skip "node $(node --version) is older than 18"

if [ "$install" = 1 ]; then
  command -v npm >/dev/null || skip "no npm on PATH (Debian package npm)"
  mkdir -p "$work"
  # Reinstalled only when the lock file changed.
  if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
    cp "$src/package.json" "$src/package-lock.json" "$work/"
    (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
  exit 0
fi

test=$3
export IEC104_SIM=$4 IEC104_MONITOR=$5
[ -d "$work/node_modules/playwright-core" ] ||
  skip "playwright-core is not installed in $work (the browser_setup test installs it with npm ci)"
export NODE_PATH=$work/node_modules
cd "$src"
exec node --test "$src/$test"
