#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Does nothing when they are all present; otherwise needs root (apt-get).
set -euo pipefail

# clang and its runtime libraries (libclang_rt.fuzzer, the sanitizers) build the fuzz targets.
packages=(g++ cmake ninja-build pkg-config binutils tzdata libtinyxml2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
