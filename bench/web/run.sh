#!/usr/bin/env bash
# The web view's load benchmark (bench_web_view.js) with the browser tests'
# packages: run after `ctest --test-dir BUILD -R browser_setup` has installed them.
# Usage: bench/web/run.sh BUILD_DIR [--runs 3] [--seconds 20] [--tags 10000] [--rate 1000]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
shift
export IEC104_BUILD_DIR=$build IEC104_SOURCE_DIR=$(cd "$here/../.." && pwd)
export NODE_PATH=$build/browser-tests/node_modules
exec node "$here/bench_web_view.js" "$@"
