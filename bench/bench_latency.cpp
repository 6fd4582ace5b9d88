// Latency of single spontaneous values through the real plug-in: from the
// moment the outstation hands a frame to its socket to the moment a host
// thread sees the value through readTag (one process, one steady clock).
//
// An in-process outstation sends one short float per I-frame (type 13, cause
// 3) at a fixed rate; value j + 1 for object j, all to one tag, so each value
// the host sees names its frame. The host thread polls readTag without
// pausing. The driver's standard output goes to a file, as a host's would.
//
// Every run first measures the floor with the same outstation and the same
// host loop: a minimal reader of the same socket stream that stores each
// value the moment its frame arrives (support/LatencyFloorReader.h). The
// driver's figures are printed beside the floor's, with the differences of
// p50 and p99 and the ratio of the maxima.
//
//   build-perf/bench/bench_latency [--runs 5] [--seconds 10] [--rate 1000] [--stdout /dev/null]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SimServer.h"
#include "support/ConfigXml.h"
#include "support/LatencyFloorReader.h"
#include "support/PluginHost.h"
#include "support/ProcessProbe.h"
#include "support/StdoutTo.h"
#include "support/Summary.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RunResult {
    bool ok = false;
    std::string why;
    std::size_t samples = 0;
    std::size_t unseen = 0;  // values overwritten before the host looked
    double p50 = 0, p99 = 0, max = 0;  // µs
    double stealPercent = 0;           // of the machine's CPU time during the run
};

// The host loop: polls `read` without pausing until the stream's last value
// has been seen (or a generous limit) and notes when each value was first seen.
template <class Read>
void pollValues(Read read, uint64_t objects, std::vector<Clock::time_point>& seenAt) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30) +
                                       std::chrono::milliseconds(objects);  // far beyond the stream's length
    double last = 0;
    double value = 0;
    while (Clock::now() < deadline) {
        if (!read(value) || value == last) continue;
        const Clock::time_point now = Clock::now();
        last = value;
        const uint64_t j = static_cast<uint64_t>(last) - 1;
        if (j < objects) seenAt[j] = now;
        if (j + 1 >= objects) break;
    }
}

// Latencies of one run from the outstation's send times and the host's first sightings.
RunResult summarise(const SimServer& sim, int station, uint64_t objects, const std::vector<Clock::time_point>& seenAt,
                    const char* dumpVariable) {
    RunResult r;
    const std::vector<Clock::time_point> sent = sim.sendTimes(station);
    std::vector<double> us;
    us.reserve(objects);
    for (uint64_t j = 0; j < objects && j < sent.size(); ++j) {
        if (seenAt[j] == Clock::time_point{}) {
            ++r.unseen;
            continue;
        }
        if (sent[j] == Clock::time_point{}) continue;
        us.push_back(std::chrono::duration<double, std::micro>(seenAt[j] - sent[j]).count());
    }
    if (const char* dump = std::getenv(dumpVariable)) {
        if (std::FILE* f = std::fopen(dump, "w")) {
            for (uint64_t j = 0; j < objects && j < sent.size(); ++j)
                std::fprintf(f, "%llu %.1f\n", (unsigned long long)j,
                             seenAt[j] == Clock::time_point{}
                                 ? -1.0
                                 : std::chrono::duration<double, std::micro>(seenAt[j] - sent[j]).count());
            std::fclose(f);
        }
    }
    if (us.size() < objects / 2) {
        r.why = "fewer than half of the values were seen";
        return r;
    }
    std::sort(us.begin(), us.end());
    r.ok = true;
    r.samples = us.size();
    r.p50 = percentile(us, 50);
    r.p99 = percentile(us, 99);
    r.max = us.back();
    return r;
}

RunResult runFloor(SimServer& sim, int station, uint64_t objects) {
    std::vector<Clock::time_point> seenAt(objects, Clock::time_point{});
    const ProcessProbe::MachineTicks ticks0 = ProcessProbe::machineTicks();
    LatencyFloorReader reader;
    if (!reader.start(sim.port(station))) {
        RunResult r;
        r.why = "the floor reader could not connect";
        return r;
    }
    pollValues(
        [&](double& v) {
            v = reader.value();
            return true;
        },
        objects, seenAt);
    reader.stop();
    RunResult r = summarise(sim, station, objects, seenAt, "LATENCY_FLOOR_DUMP");
    r.stealPercent = ProcessProbe::stealPercent(ticks0, ProcessProbe::machineTicks());
    return r;
}

RunResult runDriver(PluginHost& host, SimServer& sim, int station, const std::string& config, uint64_t objects,
                    const std::string& logPath) {
    std::vector<Clock::time_point> seenAt(objects, Clock::time_point{});
    const ProcessProbe::MachineTicks ticks0 = ProcessProbe::machineTicks();
    {
        StdoutTo redirect(logPath.c_str());
        IDDriver* d = host.create();
        if (!d->start(config)) {
            host.destroy(d);
            RunResult r;
            r.why = "start failed";
            return r;
        }
        ExternTagData data{};
        pollValues(
            [&](double& v) {
                if (d->readTag(0, &data) != 0) return false;
                v = data.value;
                return true;
            },
            objects, seenAt);
        d->stop();
        host.destroy(d);
    }
    RunResult r = summarise(sim, station, objects, seenAt, "LATENCY_DUMP");
    r.stealPercent = ProcessProbe::stealPercent(ticks0, ProcessProbe::machineTicks());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double seconds = 10, rate = 1000;
    std::string stdoutPath;  // default: a file of its own
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--stdout") == 0) stdoutPath = argv[i + 1];
    }
    const uint64_t objects = static_cast<uint64_t>(seconds * rate);
    if (objects < 10 || objects > StreamConfig::MAX_OBJECTS || rate <= 0) {
        std::fprintf(stderr, "--seconds x --rate: 10 to %llu values\n", (unsigned long long)StreamConfig::MAX_OBJECTS);
        return 2;
    }
    PluginHost host;
    if (!host.loaded()) {
        std::fprintf(stderr, "plug-in not loaded: %s\n", host.error().c_str());
        return 1;
    }
    SimServer sim;
    StationConfig c;
    c.commonAddress = 1;
    c.stream.objects = objects;
    c.stream.ioaFirst = 1;
    c.stream.ioaCount = 1;
    c.stream.perAsdu = 1;
    c.stream.ratePerSecond = rate;
    c.stream.recordSendTimes = true;
    std::string error;
    const int station = sim.addStation(c, &error);
    if (station < 0 || !sim.start()) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    const std::string base = "/tmp/iec104-bench-latency-" + std::to_string(getpid());
    const std::string config = base + ".xml";
    const std::string logPath = stdoutPath.empty() ? base + ".log" : stdoutPath;
    std::ofstream(config) << configXml({{1, "LAT", "127.0.0.1", sim.port(station), 1, 60}}, {{"V", "FI", 1, 1}});

    // Each run measures the floor and then the driver on the same outstation
    // and the same host loop, one right after the other.
    std::vector<double> p50, p99, max, unseen, steal, f50, f99, fmax, d50, d99, rmax;
    for (int run = 1; run <= runs; ++run) {
        const RunResult f = runFloor(sim, station, objects);
        if (!f.ok) {
            std::fprintf(stderr, "run %d (floor): %s\n", run, f.why.c_str());
            return 1;
        }
        const RunResult r = runDriver(host, sim, station, config, objects, logPath);
        if (!r.ok) {
            std::fprintf(stderr, "run %d: %s\n", run, r.why.c_str());
            return 1;
        }
        std::fprintf(stderr,
                     "run %d: %zu values, p50 %.1f us (floor %.1f), p99 %.1f us (floor %.1f), max %.1f us (floor %.1f), "
                     "%zu unseen, steal %.1f %%\n",
                     run, r.samples, r.p50, f.p50, r.p99, f.p99, r.max, f.max, r.unseen, r.stealPercent);
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        max.push_back(r.max);
        unseen.push_back(double(r.unseen));
        steal.push_back((r.stealPercent + f.stealPercent) / 2);
        f50.push_back(f.p50);
        f99.push_back(f.p99);
        fmax.push_back(f.max);
        d50.push_back(r.p50 - f.p50);
        d99.push_back(r.p99 - f.p99);
        rmax.push_back(r.max / f.max);
    }
    sim.stop();
    std::remove(config.c_str());
    if (stdoutPath.empty()) std::remove(logPath.c_str());

    std::printf("bench_latency: %llu single short floats at %.0f/s per run, %d runs, socket write -> readTag\n",
                (unsigned long long)objects, rate, runs);
    Summary::of(p50).print(stdout, "p50 latency", "%.1f", "us");
    Summary::of(f50).print(stdout, "  floor reader p50", "%.1f", "us");
    Summary::of(d50).print(stdout, "  driver - floor, p50", "%.1f", "us");
    Summary::of(p99).print(stdout, "p99 latency", "%.1f", "us");
    Summary::of(f99).print(stdout, "  floor reader p99", "%.1f", "us");
    Summary::of(d99).print(stdout, "  driver - floor, p99", "%.1f", "us");
    Summary::of(max).print(stdout, "max latency", "%.1f", "us");
    Summary::of(fmax).print(stdout, "  floor reader max", "%.1f", "us");
    Summary::of(rmax).print(stdout, "  driver / floor, max", "%.2f", "");
    Summary::of(unseen).print(stdout, "values overwritten before the host saw them", "%.0f", "");
    Summary::of(steal).print(stdout, "CPU time stolen by the hypervisor (machine)", "%.1f", "%");
    return 0;
}
