#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent and
# end-to-end tests under ThreadSanitizer, and each fuzz target for a short,
# bounded time. Exit status is non-zero on any failure or sanitizer report.
#
# IEC104_TEST_STAGES picks stages (default "plain asan tsan fuzz"), e.g.
# IEC104_TEST_STAGES=plain for the quick run; IEC104_FUZZ_SECONDS sets the
# time per fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

jobs=$(nproc)
# Many tests mostly wait (reconnect delays, t1, paced streams): run more of
# them at once than there are cores.
test_jobs=$((jobs * 3))
stages=${IEC104_TEST_STAGES:-plain asan tsan fuzz}
has_stage() { [[ " $stages " == *" $1 "* ]]; }
banner() { printf '\n==== %s ====\n' "$*"; }
started=$SECONDS

# Every report stops the test that made it, with a non-zero exit status.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66:suppressions=$PWD/scripts/tsan.supp"

if has_stage plain; then
  banner "plain build, all tests"
  # Tests and benchmarks on, also in a folder the demo configured without them.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIEC104_BUILD_TESTS=ON -DIEC104_BUILD_BENCH=ON
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$test_jobs"
fi

# The installed-tree test builds an uninstrumented host around the plug-in,
# which a sanitizer runtime cannot be loaded into; it runs in the plain stage,
# as does the package test (a sanitized build does not define it).
if has_stage asan; then
  banner "AddressSanitizer + UndefinedBehaviorSanitizer, all tests"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIEC104_SANITIZE=address,undefined \
    -DIEC104_BUILD_BENCH=OFF
  cmake --build build-asan -j"$jobs"
  ctest --test-dir build-asan --output-on-failure -j"$test_jobs" -E '^install_tree_host$'
fi

if has_stage tsan; then
  banner "ThreadSanitizer, concurrent and end-to-end tests"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIEC104_SANITIZE=thread \
    -DIEC104_BUILD_BENCH=OFF
  cmake --build build-tsan -j"$jobs" --target iec104_concurrent_tests
  ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" -L concurrent
fi

if has_stage fuzz; then
  banner "fuzz targets, ${IEC104_FUZZ_SECONDS:-20} s each"
  fuzz/run.sh "${IEC104_FUZZ_SECONDS:-20}" build-fuzz
fi

echo "test.sh: stages '$stages' passed in $((SECONDS - started)) s"
