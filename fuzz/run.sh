#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one for
# a bounded time, starting from the committed seeds. Exit status is non-zero
# on any finding (crash, sanitizer report, leak, time-out, memory blow-up);
# the input that caused it is left in BUILD_DIR/fuzz-artifacts/.
#
# Usage: fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]   (defaults: 20, build-fuzz)
# By hand, for a long run of one target:
#   build-fuzz/fuzz/fuzz_rx_stream -max_total_time=1800 CORPUS_DIR fuzz/corpus/fuzz_rx_stream
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
build=${2:-build-fuzz}
jobs=$(nproc)
targets=(fuzz_rx_stream fuzz_rx_stream_tls fuzz_parse_asdu fuzz_config)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIEC104_FUZZ=ON -DIEC104_SANITIZE=fuzzer-no-link,address,undefined \
  -DIEC104_BUILD_TESTS=OFF -DIEC104_BUILD_BENCH=OFF -DIEC104_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Targets run side by side, as many at once as there are cores.
run_one() {
  local t=$1 corpus=$build/fuzz-corpus/$1 quiet=()
  mkdir -p "$corpus"
  # The parser writes one line to standard error per rejected file: closed
  # for the target (libFuzzer and the sanitizers keep their own output).
  [ "$t" = fuzz_config ] && quiet=(-close_fd_mask=2)
  local rc=0
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "${quiet[@]}" "$corpus" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/fuzz-$t.rc"
}
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  log=$build/fuzz-$t.log
  if [ "$(cat "$build/fuzz-$t.rc")" = 0 ] && grep -qE '^Done [0-9]+ runs' "$log" && ! grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:' "$log"; then
    runs=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+')
    cov=$(grep -E '#[0-9]+\s+DONE' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' | tail -1)
    echo "fuzz: $t passed: $runs runs in ${seconds}s, $cov"
  else
    echo "fuzz: $t FAILED (log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
