// Cost of Logger::log on the caller's side.
//
//   LogBurst/threads:N  one call with a typical frame dump, N threads logging
//                       bursts of 1000 that always fit in the ring, while the
//                       logging thread writes to /dev/null: the normal path.
//                       ns_per_call is per call and thread.
//   FormatOnlyBurst/N   the same bursts without the logger: only the clock
//                       and vsnprintf, which every call pays anyway.
//   LogFlood/threads:N  the same call back to back, faster than any logging
//                       thread can write: "dropped" is the share of calls that
//                       found the ring full.
//   StalledPipe         single calls while standard output is a pipe nobody
//                       reads: the logging thread is stuck in write, the ring
//                       fills and callers must drop, never wait. Reports the
//                       median, 99.9th percentile, worst call and calls over
//                       100 us, next to the worst empty timed interval taken
//                       just before each call (what the machine itself adds:
//                       preemption, steal time).
//
// Run: bench_logger --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Results are printed to standard error; standard output is the logger's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "log/Logger.h"

namespace {

// A received I-frame with a short float, as the connection threads dump it.
constexpr const char* FRAME_HEX = "68 12 02 00 02 00 0D 01 03 00 01 00 01 40 00 00 00 80 3F 00";

int savedStdout = -1;
uint64_t droppedAtStart = 0;

void redirectStdout(int fd) {
    std::cout.flush();
    std::fflush(stdout);
    savedStdout = dup(1);
    dup2(fd, 1);
}

void restoreStdout() {
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    savedStdout = -1;
}

void startOnDevNull(const benchmark::State&) {
    const int devNull = open("/dev/null", O_WRONLY);
    redirectStdout(devNull);
    close(devNull);
    Logger::setLevel(Logger::DEBUG);
    Logger::init();
    droppedAtStart = Logger::droppedCount();
}

void stopOnDevNull(const benchmark::State&) {
    Logger::shutdown();
    restoreStdout();
}

void reportDropped(benchmark::State& state, int callsPerIteration) {
    if (state.thread_index() == 0) {
        // Every thread has left its loop here, so the count covers all of them.
        const double calls = static_cast<double>(state.iterations()) * state.threads() * callsPerIteration;
        state.counters["dropped"] = static_cast<double>(Logger::droppedCount() - droppedAtStart) / calls;
    }
}

void logFrame() { Logger::log(Logger::DEBUG, "[%s] RX: %s", "Station_1", FRAME_HEX); }

// What every caller pays before the logger is involved: the clock and the
// formatting into a stack buffer.
__attribute__((format(printf, 1, 2))) void formatOnly(const char* format, ...) {
    char text[Logger::MAX_LOG_LENGTH];
    auto now = std::chrono::system_clock::now();
    benchmark::DoNotOptimize(now);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    benchmark::DoNotOptimize(text);
}

constexpr int BURST = 1000;  // 8 threads' bursts together still fit in the ring

template <bool LOG>
void burst(benchmark::State& state) {
    std::chrono::steady_clock::duration busy{};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BURST; ++i) {
            if (LOG) {
                logFrame();
            } else {
                formatOnly("[%s] RX: %s", "Station_1", FRAME_HEX);
            }
        }
        busy += std::chrono::steady_clock::now() - t0;
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the ring drains
        state.ResumeTiming();
    }
    // This thread's own time per call, averaged over the threads.
    const double calls = static_cast<double>(state.iterations()) * BURST;
    state.counters["ns_per_call"] = benchmark::Counter(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count()) / calls,
        benchmark::Counter::kAvgThreads);
    if (LOG) reportDropped(state, BURST);
}

void LogBurst(benchmark::State& state) { burst<true>(state); }
void FormatOnlyBurst(benchmark::State& state) { burst<false>(state); }
BENCHMARK(FormatOnlyBurst)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LogBurst)
    ->Setup(startOnDevNull)
    ->Teardown(stopOnDevNull)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void LogFlood(benchmark::State& state) {
    for (auto _ : state) logFrame();
    reportDropped(state, 1);
}
BENCHMARK(LogFlood)->Setup(startOnDevNull)->Teardown(stopOnDevNull)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void StalledPipe(benchmark::State& state) {
    constexpr std::size_t CALLS = 200000;  // the ring and the pipe together hold well under this
    constexpr int64_t SLOW_NS = 100000;
    std::vector<int64_t> ns(CALLS);
    int64_t worst = 0;
    int64_t emptyWorst = 0;
    double slow = 0;
    double dropped = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        redirectStdout(fds[1]);
        Logger::init();
        const uint64_t before = Logger::droppedCount();
        for (std::size_t i = 0; i < CALLS; ++i) {
            // An empty timed interval right before each call: what the
            // machine alone adds at the same moment.
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::ClobberMemory();
            const auto t1 = std::chrono::steady_clock::now();
            logFrame();
            const auto t2 = std::chrono::steady_clock::now();
            emptyWorst = std::max<int64_t>(emptyWorst, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
        }
        dropped = static_cast<double>(Logger::droppedCount() - before);

        // Unstick the logging thread: read the pipe until its write end is gone.
        std::thread reader([fd = fds[0]] {
            char buf[65536];
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
        });
        Logger::shutdown();
        restoreStdout();
        close(fds[1]);
        reader.join();
        close(fds[0]);

        std::sort(ns.begin(), ns.end());
        worst = std::max(worst, ns.back());
        slow += static_cast<double>(ns.end() - std::upper_bound(ns.begin(), ns.end(), SLOW_NS));
    }
    state.counters["calls"] = CALLS;
    state.counters["dropped"] = dropped;
    state.counters["median_ns"] = static_cast<double>(ns[CALLS / 2]);
    state.counters["p999_ns"] = static_cast<double>(ns[CALLS - CALLS / 1000]);
    state.counters["worst_ns"] = static_cast<double>(worst);
    state.counters["over_100us"] = slow / static_cast<double>(state.iterations());
    state.counters["empty_worst_ns"] = static_cast<double>(emptyWorst);
}
BENCHMARK(StalledPipe)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Results go to standard error so that the logger owns standard output.
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
