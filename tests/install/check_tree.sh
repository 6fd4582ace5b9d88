#!/usr/bin/env bash
# Checks that a host can be built and run against an installed tree alone:
# the files are where the README says, a host builds with find_package and
# with pkg-config (also after the tree is moved) and runs, and the installed
# monitor finds the installed plug-in by itself.
# Usage: check_tree.sh CMAKE GENERATOR HOST_SOURCE_DIR CXX PREFIX WORK_DIR
# PREFIX is moved to WORK_DIR/moved on the way.
set -euo pipefail
cmake_bin=$1 generator=$2 host_src=$3 cxx=$4 prefix=$5 work=$6

# The installed tree has what the README promises.
libdir=$(dirname "$(find "$prefix" -name libIEC60870_5_104_Master_Driver.so -print -quit)")
for f in "$prefix/include/IEC104MasterPlugin.h" "$libdir/libIEC60870_5_104_Master_Driver.so" \
         "$prefix/bin/iec104-monitor" "$libdir/cmake/IEC104MasterDriver/IEC104MasterDriverConfig.cmake" \
         "$libdir/pkgconfig/iec104-master-driver.pc"; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done

# A configuration whose outstation is a loopback port nobody listens on (1): the
# driver starts, retries in the background, and its one tag reads as never updated.
cat >"$work/config.xml" <<XML
<Options><Version>1</Version>
<GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel><MaxMasters>1</MaxMasters></GlobalOptions>
<Masters><MasterConnection masterId="1" name="Nobody">
<Network><IpAddress>127.0.0.1</IpAddress><Port>1</Port></Network>
<Protocol><SlaveAddress>1</SlaveAddress><GiInterval>60</GiInterval><WindowParameters><K>12</K><W>8</W></WindowParameters>
<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol></MasterConnection></Masters>
<Tags><Tag Name="T" Type="AI" masterId="1" IOA="1"/></Tags></Options>
XML

# 1. CMake: find_package from the prefix only.
"$cmake_bin" -S "$host_src" -B "$work/host-cmake" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/host-configure.log" ||
  { cat "$work/host-configure.log"; exit 1; }
"$cmake_bin" --build "$work/host-cmake" >"$work/host-build.log" || { cat "$work/host-build.log"; exit 1; }
out=$("$work/host-cmake/host" "$work/config.xml" 2>&1) || { echo "$out"; exit 1; }
grep -qx 'host: ok' <<<"$out" || { echo "$out"; exit 1; }
# The plug-in CMake points at is the installed one, not the build tree's.
grep -q "IEC104MasterDriver_PLUGIN: $libdir/libIEC60870_5_104_Master_Driver.so" "$work/host-configure.log" ||
  { echo "IEC104MasterDriver_PLUGIN does not point into the prefix"; cat "$work/host-configure.log"; exit 1; }

# 2. pkg-config, also after moving the whole tree (the .pc file is relocatable).
old_prefix=$prefix
mv "$prefix" "$work/moved"
prefix=$work/moved
libdir=$prefix${libdir#"$old_prefix"}
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/host-pc" "$host_src/host.cpp" $(pkg-config --cflags --libs iec104-master-driver)
plugin=$(pkg-config --variable=plugin iec104-master-driver)
[ -e "$plugin" ] || { echo "pkg-config plugin variable points nowhere: $plugin"; exit 1; }
out=$("$work/host-pc" "$plugin" "$work/config.xml" 2>&1) || { echo "$out"; exit 1; }
grep -qx 'host: ok' <<<"$out" || { echo "$out"; exit 1; }

# 2b. README's minimal host, as printed there, builds the pkg-config way and runs against the
# installed plug-in (its configuration path does not exist here: start fails, the host still ends well).
readme=$(find "$prefix" -path '*/doc/*' -name README.md -print -quit)
[ -n "$readme" ] || { echo "README.md not installed"; exit 1; }
awk '/^Every step can fail, and each is checked:/ { found = 1; next }
     found && /^```cpp/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$readme" >"$work/readme-host.cpp"
[ -s "$work/readme-host.cpp" ] || { echo "README's minimal host not found in $readme"; exit 1; }
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/readme-host" "$work/readme-host.cpp" $(pkg-config --cflags --libs iec104-master-driver) \
  -DDRIVER_PLUGIN="\"$plugin\"" || { echo "README's minimal host does not build"; exit 1; }
"$work/readme-host" >"$work/readme-host.log" 2>&1 || { echo "README's minimal host failed:"; cat "$work/readme-host.log"; exit 1; }

# 3. The installed monitor finds the installed plug-in by itself.
err=$("$prefix/bin/iec104-monitor" --json --seconds 0 "$work/config.xml" 2>&1 >"$work/monitor.json") ||
  { echo "$err"; exit 1; }
grep -q "plug-in $libdir/libIEC60870_5_104_Master_Driver.so" <<<"$err" ||
  { echo "the installed monitor did not load the installed plug-in:"; echo "$err"; exit 1; }
grep -q '"name":"T"' "$work/monitor.json" || { echo "no tag in the monitor's output"; exit 1; }
