#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks it as a Debian
# integrator would: its control data and computed dependencies, where every
# file lands, stripped binaries with build ids and their debug files in the
# -dbgsym package, a man page per program, lintian without errors; then
# extracts it into a temporary root and builds and runs a host against that
# tree alone (tests/install/check_tree.sh).
# Usage: run.sh SOURCE_DIR PACKAGE_BUILD_DIR CMAKE CPACK GENERATOR HOST_SOURCE_DIR CXX VERSION JOBS
set -euo pipefail
src=$1 build=$2 cmake_bin=$3 cpack_bin=$4 generator=$5 host_src=$6 cxx=$7 version=$8 jobs=$9

fail() {
  echo "package: $*" >&2
  exit 1
}
work=$(mktemp -d /tmp/iec104-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

CMAKE=$cmake_bin CPACK=$cpack_bin bash "$src/scripts/package.sh" -j "$jobs" "$build" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package.sh failed"; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
name=iec104-master-driver
deb=$build/${name}_${version}_${arch}.deb
ddeb=$build/${name}-dbgsym_${version}_${arch}.ddeb
[ -f "$deb" ] || { ls "$build"; fail "no $deb"; }
[ -f "$ddeb" ] || { ls "$build"; fail "no $ddeb"; }

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"
# Dependencies as dpkg-shlibdeps computes them: versioned, one per library
# the binaries link (C and C++ runtime, TinyXML-2, OpenSSL: the tools link
# it, and the plug-in loads it when a connection first uses TLS).
depends=$(field Depends)
for lib in 'libc6 (>= ' 'libstdc++6 (>= ' 'libtinyxml2-' 'libssl3'; do
  grep -qF "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# Files: every one owned by root, in the places Debian uses.
dpkg-deb -c "$deb" >"$work/contents"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" || fail "files not owned by root/root"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sed 's|^\./|/|' | sort >"$work/files"
doc=/usr/share/doc/$name
for f in /usr/lib/$multiarch/libIEC60870_5_104_Master_Driver.so /usr/include/IEC104MasterPlugin.h \
         /usr/lib/$multiarch/cmake/IEC104MasterDriver/IEC104MasterDriverConfig.cmake \
         /usr/lib/$multiarch/cmake/IEC104MasterDriver/IEC104MasterDriverConfigVersion.cmake \
         /usr/lib/$multiarch/pkgconfig/iec104-master-driver.pc \
         /usr/bin/iec104-monitor /usr/bin/iec104-sim /usr/bin/iec104-check \
         $doc/README.md $doc/copyright $doc/changelog.gz $doc/examples/driver-config-annotated.xml \
         $doc/examples/demo/demo-config.xml; do
  grep -qxF "$f" "$work/files" || fail "$f is not in the package"
done
allowed="^(/usr/bin/[^/]+|/usr/include/[^/]+|/usr/lib/$multiarch/(libIEC60870_5_104_Master_Driver\\.so|cmake/IEC104MasterDriver/[^/]+|pkgconfig/[^/]+)|$doc/.+|/usr/share/man/man1/[^/]+\\.1\\.gz|/usr/share/lintian/overrides/$name)\$"
if grep -Ev "$allowed" "$work/files"; then fail "the files above are outside the Debian layout"; fi

# Output is taken whole before it is searched: with pipefail, "cmd | grep -q"
# fails whenever grep stops reading before cmd has written everything.
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$ddeb" "$work/dbgsym"
grep -qF "License: Expat" "$work/root$doc/copyright" || fail "copyright names no licence"
# Every program has its man page, and says the project's version.
for program in "$work"/root/usr/bin/*; do
  tool=$(basename "$program")
  page=$work/root/usr/share/man/man1/$tool.1.gz
  [ -f "$page" ] || fail "no man page for $tool"
  text=$(gzip -dc "$page")
  grep -q '^\.TH ' <<<"$text" || fail "$tool.1.gz is not a man page"
  [ "$("$program" --version)" = "$tool $version" ] || fail "$tool --version says '$("$program" --version)'"
done
# Binaries are stripped, carry a build id, and their debug information is
# in the -dbgsym package under that id.
for binary in "$work"/root/usr/bin/* "$work/root/usr/lib/$multiarch/libIEC60870_5_104_Master_Driver.so"; do
  info=$(file -b "$binary")
  grep -q ', stripped' <<<"$info" || fail "$binary is not stripped: $info"
  id=$(readelf -n "$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || fail "$binary has no build id"
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug file for $binary ($id)"
  sections=$(readelf -S "$debug" 2>/dev/null)
  grep -q '\.debug_info' <<<"$sections" || fail "$debug holds no debug information"
done

# lintian: no errors (warnings and notes are printed).
if ! lintian --fail-on error "$deb" "$ddeb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
cat "$work/lintian.log"

# A host builds and runs against the extracted tree alone.
bash "$src/tests/install/check_tree.sh" "$cmake_bin" "$generator" "$host_src" "$cxx" "$work/root/usr" "$work"
echo "package $(basename "$deb"): ok"
