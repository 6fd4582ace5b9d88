// Hot standby at scale: 1,000 simulated outstations (10 short floats each, in a simulator process
// of their own), the real plug-in loaded with dlopen. Per run, in the same host process:
//   - cold start: start() (active) until every tag holds its interrogation value,
//   - standby: start() in standby, every connection established (and stopped), then
//     iec104_set_standby(0) until every tag holds its value again, received after the switch.
//
//   build-perf/bench/bench_standby [--runs 5] [--stations 1000]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/ScaleOutstations.h"
#include "support/StdoutTo.h"
#include "support/Summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using ScaleOutstations::TAGS_PER_STATION;

// Wall clock, because the result is compared with the timestamps in the tag data. Durations use
// the steady clock instead, so a clock adjustment cannot distort them.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds from `t0` until every tag holds its value with an update at or after `sinceMs`; -1 after 60 s.
double untilAllLive(IDDriver& d, int stations, Clock::time_point t0, int64_t sinceMs) {
    // Holds the indices of the tags still missing. Index i stands for station i / TAGS_PER_STATION
    // and IOA i % TAGS_PER_STATION + 1, which relies on main adding the tags station by station in
    // IOA order. With 10 tags per station, index 25 is station 2 (zero-based), IOA 6, named
    // RTU3_6.
    std::vector<int> waiting(static_cast<std::size_t>(stations) * TAGS_PER_STATION);
    for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i] = static_cast<int>(i);
    while (!waiting.empty()) {
        if (Clock::now() - t0 > std::chrono::seconds(60)) return -1;
        // Compacts the list in place: kept never passes the element being read, so no unread index
        // is overwritten. If 1 and 2 of {0, 1, 2, 3} are live, 0 and 3 move to the front and the
        // resize cuts the list to two. A tag found live once is not read again.
        std::size_t kept = 0;
        for (int i : waiting) {
            ExternTagData data{};
            const int station = i / static_cast<int>(TAGS_PER_STATION);
            const uint32_t ioa = static_cast<uint32_t>(i) % TAGS_PER_STATION + 1;
            if (d.readTag(i, &data) != 0 || data.value != ScaleOutstations::pointValue(station, ioa) ||
                data.quality != 0 || data.timestamp < sinceMs)
                waiting[kept++] = i;
        }
        waiting.resize(kept);
        // The pause keeps the polling from taking a whole core; it also limits the resolution of
        // the result to about half a millisecond plus one pass.
        if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, stations = 1000;
    // Options are read in pairs: an unknown pair is skipped and a lone last argument is ignored.
    // Text that is not a number becomes 0, which gives one run for --runs and is rejected below
    // for --stations.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--stations") == 0) stations = std::atoi(argv[i + 1]);
    }
    if (stations < 1 || stations > 1000) {
        std::fprintf(stderr, "--stations: 1 to 1000\n");
        return 2;
    }
    std::vector<uint16_t> ports;
    int toChild = -1;
    pid_t child = -1;
    if (!ScaleOutstations::start(stations, ports, toChild, child)) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    // One descriptor per connection plus 256 for everything else the process opens: 1256 for 1000
    // stations.
    SimServer::raiseOpenFileLimit(static_cast<std::size_t>(stations) + 256);
    std::vector<TestConnection> connections;
    std::vector<TestTag> tags;
    for (int s = 0; s < stations; ++s) {
        const std::string name = "RTU" + std::to_string(s + 1);
        // Connection numbers start at 1 while s starts at 0. The tags below refer to their
        // connection by the same s + 1.
        connections.push_back({s + 1, name, "127.0.0.1", ports[static_cast<std::size_t>(s)], s + 1, 60});
        for (uint32_t ioa = 1; ioa <= TAGS_PER_STATION; ++ioa)
            tags.push_back({name + "_" + std::to_string(ioa), "FI", s + 1, ioa});
    }
    const std::string base = "/tmp/iec104-bench-standby-" + std::to_string(getpid());
    const std::string config = base + ".xml", logPath = base + ".log";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before any start() reads it.
    std::ofstream(config) << configXml(connections, tags, stations);

    int rc = 0;
    {
        PluginHost host;
        auto setStandby = reinterpret_cast<int (*)(int)>(host.symbol("iec104_set_standby"));
        auto count = reinterpret_cast<int (*)()>(host.symbol("iec104_connection_count"));
        auto status = reinterpret_cast<int (*)(int, IEC104ConnectionStatus*)>(host.symbol("iec104_connection_status"));
        // On failure rc skips the run loop, but control still reaches the clean-up that ends the
        // simulator.
        if (!host.loaded() || !setStandby || !count || !status) {
            std::fprintf(stderr, "plug-in not loaded: %s\n", host.error().c_str());
            rc = 1;
        }
        auto allConnected = [&] {
            const int n = count();
            for (int i = 0; i < n; ++i) {
                IEC104ConnectionStatus s{};
                s.size = sizeof s;
                if (status(i, &s) != 0 || s.state != IEC104_STATE_CONNECTED) return false;
            }
            // Without this comparison a count of 0 would pass as all connected, since the loop
            // above would have nothing to check.
            return n == stations;
        };
        std::vector<double> cold, connect, active, ratio;
        for (int run = 1; rc == 0 && run <= runs; ++run) {
            StdoutTo redirect(logPath.c_str());
            // Cold start, active.
            setStandby(0);
            IDDriver* d = host.create();
            Clock::time_point t0 = Clock::now();
            // Taken before start(), so no update caused by this start can be older than the limit.
            int64_t since = wallMs();
            d->start(config);
            const double coldSeconds = untilAllLive(*d, stations, t0, since);
            d->stop();
            host.destroy(d);
            // The outstations see the closes before the next connections arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));

            // Standby, then active.
            setStandby(1);
            // A new instance, created after the switch to standby so that it never starts active.
            d = host.create();
            t0 = Clock::now();
            d->start(config);
            // A time-out here only ends the wait; the check after the run turns it into a failure.
            while (!allConnected() && Clock::now() - t0 < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double connectSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
            // A settling second that counts in neither figure: connectSeconds is already taken and
            // t0 is reset below.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            t0 = Clock::now();
            // Read before the switch, so a value stamped earlier does not count, even if it equals
            // the expected one.
            since = wallMs();
            setStandby(0);
            const double activeSeconds = untilAllLive(*d, stations, t0, since);
            d->stop();
            host.destroy(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Checked after the driver is stopped and destroyed, so a failed run leaves no
            // instance behind. It adds no figures either, which keeps the four vectors equally
            // long.
            if (coldSeconds < 0 || activeSeconds < 0 || !(connectSeconds < 60)) {
                std::fprintf(stderr, "run %d: not every value arrived within 60 s\n", run);
                rc = 1;
                break;
            }
            std::fprintf(stderr, "run %d: cold start %.3f s; standby: connected %.3f s, active -> all values %.3f s\n",
                         run, coldSeconds, connectSeconds, activeSeconds);
            cold.push_back(coldSeconds);
            connect.push_back(connectSeconds);
            active.push_back(activeSeconds);
            // Above 1 the switch was faster than the cold start: 3.0 s against 1.5 s gives 2.0.
            ratio.push_back(coldSeconds / activeSeconds);
        }
        if (setStandby) setStandby(0);
        if (rc == 0) {
            std::printf("bench_standby: %d outstations x %u tags, %d runs\n", stations, TAGS_PER_STATION, runs);
            Summary::of(cold).print(stdout, "cold start -> all tags hold their GI values", "%.3f", "s");
            Summary::of(connect).print(stdout, "start in standby -> every connection established", "%.3f", "s");
            Summary::of(active).print(stdout, "standby -> active: all tags hold fresh GI values", "%.3f", "s");
            Summary::of(ratio).print(stdout, "  cold / standby -> active (per run)", "%.2f", "");
        }
    }
    // Closed before the wait: nothing else here tells the child to end, and waitpid blocks until
    // it has.
    close(toChild);
    int status = 0;
    waitpid(child, &status, 0);
    std::remove(config.c_str());
    std::remove(logPath.c_str());
    return rc;
}
