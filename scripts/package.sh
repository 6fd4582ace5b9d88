#!/usr/bin/env bash
# Builds the Debian package: configures a build for the /usr prefix (the
# Debian layout) with Debian's build flags (hardening included), builds the
# plug-in, the tools and the man pages, and runs `cpack -G DEB`. Leaves
# iec104-master-driver_<version>_<arch>.deb and its -dbgsym .ddeb in the build folder.
#
# Usage: scripts/package.sh [-j JOBS] [BUILD_DIR]   (default: build-deb, jobs: nproc)
# Needs the test set of scripts/install-deps.sh (dpkg-dev, help2man).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
build=build-deb
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || { echo "package.sh: -j needs a number" >&2; exit 2; }; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "package.sh: unknown option $1" >&2; echo "Try 'scripts/package.sh --help'." >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
cmake_bin=${CMAKE:-cmake}
cpack_bin=${CPACK:-cpack}
for tool in dpkg-buildflags dpkg-shlibdeps help2man; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing: run scripts/install-deps.sh test" >&2; exit 1; }
done

# The flags a Debian package is built with; CMake reads CXXFLAGS and LDFLAGS
# when it first configures a folder.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS

"$cmake_bin" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DIEC104_BUILD_TESTS=OFF -DIEC104_BUILD_BENCH=OFF -DIEC104_BUILD_TOOLS=ON -DIEC104_SANITIZE= >/dev/null
"$cmake_bin" --build "$build" -j"$jobs"
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && "$cpack_bin" -G DEB)

# The -dbgsym package as CPack makes it lists its files in md5sums by their
# absolute staging paths, marks them executable and has no documentation.
# Rebuilt with relative sums, mode 644 and, as Debian's own debug packages
# have, its doc folder a link to the main package's (copyright, changelog).
for ddeb in "$build"/*-dbgsym_*.ddeb; do
  [ -e "$ddeb" ] || continue
  main=$(dpkg-deb -f "$ddeb" Depends | sed 's/ .*//')
  tree=$(mktemp -d "$build/dbgsym-XXXXXX")
  chmod 0755 "$tree"
  dpkg-deb -R "$ddeb" "$tree"
  (cd "$tree" && find usr -type f -exec chmod 0644 {} + && find usr -type f -print0 | sort -z | xargs -0 md5sum) \
    >"$tree/DEBIAN/md5sums"
  mkdir -p "$tree/usr/share/doc"
  ln -s "$main" "$tree/usr/share/doc/$(dpkg-deb -f "$ddeb" Package)"
  dpkg-deb --root-owner-group -b "$tree" "$ddeb" >/dev/null
  rm -rf "$tree"
done
ls "$build"/*.deb "$build"/*.ddeb
