#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks that a host can be built
# and run against the installed tree alone (check_tree.sh).
# Usage: run.sh CMAKE GENERATOR BUILD_DIR HOST_SOURCE_DIR CXX
set -euo pipefail
cmake_bin=$1 generator=$2 build=$3 host_src=$4 cxx=$5

work=$(mktemp -d /tmp/iec104-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake_bin" --install "$build" --prefix "$prefix" >"$work/install.log"
bash "$(dirname "$0")/check_tree.sh" "$cmake_bin" "$generator" "$host_src" "$cxx" "$prefix" "$work"
echo "install tree: ok"
