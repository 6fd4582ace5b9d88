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

# Every stage runs, whatever the one before did; each failing stage names
# itself and the script exits non-zero at the end.
results=()
failed=0
stage_result() {
  local name=$1 status=$2 seconds=$3
  if [ "$status" -eq 0 ]; then
    results+=("passed  $name ($seconds s)")
  else
    results+=("FAILED  $name ($seconds s)")
    failed=1
    printf '\ntest.sh: stage %s FAILED\n' "$name"
  fi
}

# A sanitizer writes its reports to files named PREFIX.PID (log_path), not
# to the standard error of a program under test, which a test may capture or
# a terminal program may own: after the stage, each report is printed, and
# any report fails the stage even when the program that made it passed.
sanitizer_reports() {
  local prefix=$1 found=0 f
  for f in "$prefix".*; do
    [ -e "$f" ] || continue
    found=1
    printf '\n---- sanitizer report %s ----\n' "$f"
    head -c 200000 "$f"
  done
  return "$found"
}

# ctest in `dir` with sanitizer reports going to dir/sanitizer-report.PID.
sanitized_ctest() {
  local dir=$1 options_var=$2
  shift 2
  local prefix=$PWD/$dir/sanitizer-report status=0
  rm -f "$prefix".*
  env "$options_var=${!options_var}:log_path=$prefix" "UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$prefix" \
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@" || status=$?
  sanitizer_reports "$prefix" || status=1
  return "$status"
}

if has_stage plain; then
  banner "plain build, all tests"
  t=$SECONDS
  status=0
  # Tests and benchmarks on, also in a folder the demo configured without them.
  {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIEC104_BUILD_TESTS=ON -DIEC104_BUILD_BENCH=ON &&
      cmake --build build -j"$jobs" &&
      ctest --test-dir build --output-on-failure -j"$test_jobs"
  } || status=$?
  stage_result plain "$status" $((SECONDS - t))
fi

# The installed-tree test builds an uninstrumented host around the plug-in,
# which a sanitizer runtime cannot be loaded into; it runs in the plain stage,
# as does the package test (a sanitized build does not define it).
if has_stage asan; then
  banner "AddressSanitizer + UndefinedBehaviorSanitizer, all tests"
  t=$SECONDS
  status=0
  {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIEC104_SANITIZE=address,undefined \
      -DIEC104_BUILD_BENCH=OFF &&
      cmake --build build-asan -j"$jobs" &&
      sanitized_ctest build-asan ASAN_OPTIONS -E '^install_tree_host$'
  } || status=$?
  stage_result asan "$status" $((SECONDS - t))
fi

if has_stage tsan; then
  banner "ThreadSanitizer, concurrent and end-to-end tests"
  t=$SECONDS
  status=0
  {
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIEC104_SANITIZE=thread \
      -DIEC104_BUILD_BENCH=OFF &&
      cmake --build build-tsan -j"$jobs" --target iec104_concurrent_tests &&
      sanitized_ctest build-tsan TSAN_OPTIONS -L concurrent
  } || status=$?
  stage_result tsan "$status" $((SECONDS - t))
fi

if has_stage fuzz; then
  banner "fuzz targets, ${IEC104_FUZZ_SECONDS:-20} s each"
  t=$SECONDS
  status=0
  fuzz/run.sh "${IEC104_FUZZ_SECONDS:-20}" build-fuzz || status=$?
  stage_result fuzz "$status" $((SECONDS - t))
fi

printf '\n'
for line in "${results[@]}"; do echo "test.sh: $line"; done
if [ "$failed" -ne 0 ]; then
  echo "test.sh: stages '$stages' ran in $((SECONDS - started)) s; some FAILED (above)"
  exit 1
fi
echo "test.sh: stages '$stages' passed in $((SECONDS - started)) s"
