// Many quiet outstations: 1,000 simulated outstations in one simulator
// process, the real plug-in (loaded with dlopen) with 1,000 MasterConnections
// of 10 tags each and a GI interval of 60 s.
//
// Per run it reports
//   - the time from start() until every one of the 10,000 tags holds the
//     value of the interrogation that follows its connection's STARTDT con,
//   - resident memory and thread count of the host process (host and
//     driver; the outstations live in a process of their own) once all tags
//     are live; every run has a fresh host process,
//   - the process's CPU over an idle window with nothing arriving, as a
//     percentage of one core (t2 and t3 still fire in it: each connection
//     acknowledges the interrogation after 10 s and tests the link after 20 s),
//   - the time stop() takes,
//   - before each run, the floor of the first figure: a minimal one-thread
//     master interrogating the same outstations (support/ScaleFloor.h), and
//     the driver's time as a ratio to it.
//
//   build-perf/bench/bench_scale [--runs 5] [--stations 1000] [--idle-seconds 30] [--tls]
//
// IEC104_BENCH_PLUGIN=FILE loads that build of the plug-in instead of this
// tree's (before and after runs of one change, interleaved).
//
// --tls: every run is a plain run and then the same outstations over mutual
// TLS (certificates made for the invocation, EC P-256, TLS 1.3), each in a
// fresh host process, and the resident memory each adds per connection is
// given beside the plain run's (no floor over TLS).
//
// The simulator child is started before any thread of this process exists,
// listens on 127.0.0.1 only, and ends when this process closes its pipe (or
// dies, or after 15 minutes). The driver's standard output goes to a file.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "support/ConfigXml.h"
#include "support/MemoryMap.h"
#include "support/PluginHost.h"
#include "support/ProcessProbe.h"
#include "support/ScaleOutstations.h"
#include "support/ScaleFloor.h"
#include "support/StdoutTo.h"
#include "support/Summary.h"
#include "support/TestPki.h"

namespace {

using Clock = std::chrono::steady_clock;
using ScaleOutstations::TAGS_PER_STATION;
using ScaleOutstations::pointValue;
using ScaleOutstations::runSimulator;

// Plain data: a run's host process hands it back through a pipe.
struct RunResult {
    bool ok = false;
    char why[128] = {};
    double liveSeconds = 0, stopSeconds = 0, idlePercent = 0;
    // From start(): its return, the first tag live and half of them live.
    double startSeconds = 0, firstLiveSeconds = 0, halfLiveSeconds = 0;
    // CPU of this process (host and driver) from start() until all are live, and its polling loop's part.
    double liveCpuSeconds = 0, pollCpuSeconds = 0;
    double rssMiB = 0, rssGrowthMiB = 0, rssIdleMiB = 0;
    double pageTablesMiB = 0, pageTablesGrowthMiB = 0;  // VmPTE, all live, and what start added
    long threads = 0, driverThreads = 0;
    long logLines = 0, connectedLines = 0;  // in the driver's output, after stop
    MemoryMap::Breakdown live, idle;        // where the resident memory is, KiB
    MemoryMap::Breakdown stopped;           // the same once stop() has returned
    double heapInUseMiB = 0;                // malloc'd and not freed, all arenas, added by start
};

// Lines of the driver's output, and those that report a connection as established.
void countLog(const std::string& path, long& lines, long& connected) {
    std::ifstream in(path);
    lines = connected = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
        static const std::string suffix = "] Connected";
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++connected;
    }
}

RunResult runDriver(PluginHost& host, const std::string& config, int stations, double idleSeconds,
                    const std::string& logPath);

RunResult runOnce(PluginHost& host, const std::string& config, int stations, double idleSeconds,
                  const std::string& logPath) {
    RunResult r = runDriver(host, config, stations, idleSeconds, logPath);
    if (r.ok) countLog(logPath, r.logLines, r.connectedLines);
    return r;
}

RunResult runDriver(PluginHost& host, const std::string& config, int stations, double idleSeconds,
                    const std::string& logPath) {
    RunResult r;
    StdoutTo redirect(logPath.c_str());
    IDDriver* d = host.create();
    const long rss0 = ProcessProbe::residentKiB();
    const long pte0 = ProcessProbe::pageTableKiB();
    const struct mallinfo2 heap0 = mallinfo2();
    const long threads0 = ProcessProbe::threadCount();
    const std::size_t tags = static_cast<std::size_t>(stations) * TAGS_PER_STATION;
    std::vector<std::size_t> waiting(tags);
    for (std::size_t i = 0; i < tags; ++i) waiting[i] = i;

    const double cpuAtStart = ProcessProbe::processCpuSeconds();
    const double pollCpuAtStart = ProcessProbe::callingThreadCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    if (!d->start(config)) {
        host.destroy(d);
        std::snprintf(r.why, sizeof r.why, "start failed");
        return r;
    }
    r.startSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const Clock::time_point deadline = t0 + std::chrono::seconds(30);
    while (!waiting.empty() && Clock::now() < deadline) {
        std::size_t kept = 0;
        for (std::size_t i : waiting) {
            ExternTagData data{};
            // Host index i: station i / 10, IOA i % 10 + 1 (tags in file order).
            const int station = static_cast<int>(i / TAGS_PER_STATION);
            const uint32_t ioa = static_cast<uint32_t>(i % TAGS_PER_STATION) + 1;
            if (d->readTag(static_cast<int>(i), &data) != 0 || data.value != pointValue(station, ioa))
                waiting[kept++] = i;
        }
        const double at = std::chrono::duration<double>(Clock::now() - t0).count();
        if (kept < tags && r.firstLiveSeconds == 0) r.firstLiveSeconds = at;
        if (kept <= tags / 2 && r.halfLiveSeconds == 0) r.halfLiveSeconds = at;
        waiting.resize(kept);
        if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const Clock::time_point live = Clock::now();
    r.liveCpuSeconds = ProcessProbe::processCpuSeconds() - cpuAtStart;
    r.pollCpuSeconds = ProcessProbe::callingThreadCpuSeconds() - pollCpuAtStart;
    if (!waiting.empty()) {
        d->stop();
        host.destroy(d);
        std::snprintf(r.why, sizeof r.why, "%zu tags not live within 30 s", waiting.size());
        return r;
    }
    r.liveSeconds = std::chrono::duration<double>(live - t0).count();
    r.rssMiB = ProcessProbe::residentKiB() / 1024.0;
    r.rssGrowthMiB = (ProcessProbe::residentKiB() - rss0) / 1024.0;
    r.pageTablesMiB = ProcessProbe::pageTableKiB() / 1024.0;
    r.pageTablesGrowthMiB = (ProcessProbe::pageTableKiB() - pte0) / 1024.0;
    r.live = MemoryMap::breakdown("libIEC60870_5_104_Master_Driver.so");
    const struct mallinfo2 heap1 = mallinfo2();
    r.heapInUseMiB = (double(heap1.uordblks + heap1.hblkhd) - double(heap0.uordblks + heap0.hblkhd)) / (1024.0 * 1024.0);
    r.threads = ProcessProbe::threadCount();
    r.driverThreads = r.threads - threads0;

    // Let the start-up burst settle (log lines written, connections quiet), then measure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = ProcessProbe::processCpuSeconds();
    const Clock::time_point i0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double cpu = ProcessProbe::processCpuSeconds() - cpu0;
    r.idlePercent = 100.0 * cpu / std::chrono::duration<double>(Clock::now() - i0).count();
    r.rssIdleMiB = ProcessProbe::residentKiB() / 1024.0;
    r.idle = MemoryMap::breakdown("libIEC60870_5_104_Master_Driver.so");

    const Clock::time_point s0 = Clock::now();
    d->stop();
    r.stopSeconds = std::chrono::duration<double>(Clock::now() - s0).count();
    r.stopped = MemoryMap::breakdown("libIEC60870_5_104_Master_Driver.so");
    host.destroy(d);
    r.ok = true;
    return r;
}

// One run in a host process of its own, so that its memory figures start
// from a process that has never started the driver.
RunResult runInFreshHost(const std::string& config, int stations, double idleSeconds, const std::string& logPath) {
    RunResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::snprintf(r.why, sizeof r.why, "pipe failed");
        return r;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        RunResult mine;
        {
            const char* other = std::getenv("IEC104_BENCH_PLUGIN");
            PluginHost host(other != nullptr && *other != '\0' ? other : IEC104_PLUGIN_PATH);
            if (host.loaded())
                mine = runOnce(host, config, stations, idleSeconds, logPath);
            else
                std::snprintf(mine.why, sizeof mine.why, "plug-in not loaded: %s", host.error().c_str());
        }
        const ssize_t w = write(fds[1], &mine, sizeof mine);
        _exit(w == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0 || read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
        r = RunResult{};
        std::snprintf(r.why, sizeof r.why, "the run's host process failed");
    }
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return r;
}

// The TLS runs' certificates, made before the simulator child is forked.
struct BenchPki {
    TestPki pki;
    const TestPki::Identity& ca = pki.issue("ca", {"Bench CA", "", -3600, 86400, true});
    const TestPki::Identity& station = pki.issue("station", {"station", "IP:127.0.0.1"}, &ca);
    const TestPki::Identity& master = pki.issue("master", {"master"}, &ca);
};

// Plain and TLS run by run, each in a fresh host process: what the start
// adds to the resident memory, per connection, once all values are live and
// after the idle window.
int compareTls(const std::string& plainConfig, const std::string& tlsConfig, int stations, int runs,
               double idleSeconds, const std::string& logPath) {
    std::vector<double> plainLive, tlsLive, plainIdle, tlsIdle, ratioLive, ratioIdle, plainStart, tlsStart;
    std::vector<double> plainHeap, tlsHeap;
    const double perConnection = 1024.0 / stations;  // MiB of the process to KiB per connection
    // What TLS adds per connection, by kind of memory (KiB), all live.
    const char* kinds[] = {"thread stacks", "malloc arenas of other threads", "main heap", "plug-in static storage",
                           "plug-in code and data", "C and C++ run-time libraries",
                           "other files (libssl, libcrypto, ...)", "other anonymous memory"};
    std::vector<double> extraByKind[8];
    for (int run = 1; run <= runs; ++run) {
        const RunResult p = runInFreshHost(plainConfig, stations, idleSeconds, logPath);
        const RunResult t = runInFreshHost(tlsConfig, stations, idleSeconds, logPath);
        if (!p.ok || !t.ok) {
            std::fprintf(stderr, "run %d: %s\n", run, !p.ok ? p.why : t.why);
            return 1;
        }
        // Added by start: growth while live; after the idle window, measured from the same base.
        const double pIdle = p.rssIdleMiB - (p.rssMiB - p.rssGrowthMiB), tIdle = t.rssIdleMiB - (t.rssMiB - t.rssGrowthMiB);
        std::fprintf(stderr,
                     "run %d: plain +%.1f MiB (%.1f KiB per connection, %.1f after idle), live %.3f s; "
                     "TLS +%.1f MiB (%.1f KiB per connection, %.1f after idle), live %.3f s; %ld / %ld Connected\n",
                     run, p.rssGrowthMiB, p.rssGrowthMiB * perConnection, pIdle * perConnection, p.liveSeconds,
                     t.rssGrowthMiB, t.rssGrowthMiB * perConnection, tIdle * perConnection, t.liveSeconds,
                     p.connectedLines, t.connectedLines);
        plainLive.push_back(p.rssGrowthMiB * perConnection);
        tlsLive.push_back(t.rssGrowthMiB * perConnection);
        plainIdle.push_back(pIdle * perConnection);
        tlsIdle.push_back(tIdle * perConnection);
        ratioLive.push_back(t.rssGrowthMiB / p.rssGrowthMiB);
        ratioIdle.push_back(tIdle / pIdle);
        plainStart.push_back(p.liveSeconds);
        tlsStart.push_back(t.liveSeconds);
        plainHeap.push_back(p.heapInUseMiB * perConnection);
        tlsHeap.push_back(t.heapInUseMiB * perConnection);
        const long a[] = {p.live.stacks,     p.live.arenas,  p.live.mainHeap,   p.live.pluginStatic,
                          p.live.pluginFile, p.live.runtime, p.live.otherFiles, p.live.otherAnon};
        const long b[] = {t.live.stacks,     t.live.arenas,  t.live.mainHeap,   t.live.pluginStatic,
                          t.live.pluginFile, t.live.runtime, t.live.otherFiles, t.live.otherAnon};
        for (std::size_t k = 0; k < 8; ++k) extraByKind[k].push_back(double(b[k] - a[k]) / stations);
    }
    std::printf("bench_scale --tls: %d outstations x %u tags, plain and then mutual TLS per run, %d runs, idle window %.0f s\n",
                stations, TAGS_PER_STATION, runs, idleSeconds);
    Summary::of(plainLive).print(stdout, "plain: resident memory added by start, per connection, all live", "%.1f", "KiB");
    Summary::of(tlsLive).print(stdout, "TLS: the same", "%.1f", "KiB");
    Summary::of(ratioLive).print(stdout, "  TLS / plain (per run)", "%.2f", "");
    Summary::of(plainIdle).print(stdout, "plain: the same after the idle window", "%.1f", "KiB");
    Summary::of(tlsIdle).print(stdout, "TLS: the same after the idle window", "%.1f", "KiB");
    Summary::of(ratioIdle).print(stdout, "  TLS / plain (per run)", "%.2f", "");
    Summary::of(plainHeap).print(stdout, "plain: heap in use added by start, per connection", "%.1f", "KiB");
    Summary::of(tlsHeap).print(stdout, "TLS: the same", "%.1f", "KiB");
    std::printf("what TLS adds per connection, by kind, all live, KiB\n");
    for (std::size_t k = 0; k < 8; ++k) {
        const Summary x = Summary::of(extraByKind[k]);
        std::printf("  %-48s %7.2f   (min %.2f, max %.2f)\n", kinds[k], x.median, x.min, x.max);
    }
    Summary::of(plainStart).print(stdout, "plain: start -> all tags hold their GI values", "%.3f", "s");
    Summary::of(tlsStart).print(stdout, "TLS: the same", "%.3f", "s");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, stations = 1000;
    double idleSeconds = 30;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0) {
            tls = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--stations") == 0) stations = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atof(argv[i + 1]);
        ++i;
    }
    // Host indices stop at 10,000 tags.
    if (stations < 1 || stations > 1000 || idleSeconds < 0) {
        std::fprintf(stderr, "--stations: 1 to 1000; --idle-seconds: 0 or more\n");
        return 2;
    }
    std::unique_ptr<BenchPki> pki;
    SimTlsConfig stationTls;
    if (tls) {
        pki = std::make_unique<BenchPki>();
        stationTls.certFile = pki->station.certPath;
        stationTls.keyFile = pki->station.keyPath;
        stationTls.caFile = pki->ca.certPath;
        stationTls.requireClientCert = true;
    }
    int toParent[2], toChild[2];
    if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) return 1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        runSimulator(stations, toParent[1], toChild[0], tls ? &stationTls : nullptr);
    }
    close(toParent[1]);
    close(toChild[0]);
    std::vector<uint16_t> ports(static_cast<std::size_t>(tls ? 2 * stations : stations));
    std::size_t got = 0;
    const std::size_t want = ports.size() * sizeof(uint16_t);
    while (got < want) {
        const ssize_t n = read(toParent[0], reinterpret_cast<char*>(ports.data()) + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(toParent[0]);
    int status = 0;
    if (got < want) {
        std::fprintf(stderr, "the simulator did not start\n");
        close(toChild[1]);
        waitpid(child, &status, 0);
        return 1;
    }

    // One descriptor per connection, plus the host's own.
    SimServer::raiseOpenFileLimit(static_cast<std::size_t>(stations) + 256);
    std::vector<TestConnection> connections, tlsConnections;
    std::vector<TestTag> tags;
    for (int s = 0; s < stations; ++s) {
        const std::string name = "RTU" + std::to_string(s + 1);
        connections.push_back({s + 1, name, "127.0.0.1", ports[static_cast<std::size_t>(s)], s + 1, 60});
        if (tls) {
            tlsConnections.push_back(connections.back());
            tlsConnections.back().port = ports[static_cast<std::size_t>(stations + s)];
            tlsConnections.back().networkExtra = "<Tls CaFile=\"" + pki->ca.certPath + "\" CertFile=\"" +
                                                 pki->master.certPath + "\" KeyFile=\"" + pki->master.keyPath +
                                                 "\"/>";
        }
        for (uint32_t ioa = 1; ioa <= TAGS_PER_STATION; ++ioa)
            tags.push_back({name + "_" + std::to_string(ioa), "FI", s + 1, ioa});
    }
    const std::string base = "/tmp/iec104-bench-scale-" + std::to_string(getpid());
    const std::string config = base + ".xml", logPath = base + ".log", tlsConfig = base + "-tls.xml";
    std::ofstream(config) << configXml(connections, tags, stations);
    if (tls) std::ofstream(tlsConfig) << configXml(tlsConnections, tags, stations);

    int rc = 0;
    if (tls) {
        rc = compareTls(config, tlsConfig, stations, runs, idleSeconds, logPath);
        close(toChild[1]);
        waitpid(child, &status, 0);
        std::remove(config.c_str());
        std::remove(tlsConfig.c_str());
        if (!std::getenv("IEC104_BENCH_KEEP_LOG")) std::remove(logPath.c_str());
        return rc;
    }
    {
        std::vector<double> floor, ratio, live, rss, growth, rssIdle, threads, idle, stop, connectedLines, heapInUse;
        std::vector<double> pageTables, pageTablesGrowth, liveCpu;
        // Where the memory is once all tags are live, per kind (MiB).
        const char* kinds[] = {"thread stacks", "malloc arenas of other threads", "main heap",
                               "plug-in static storage (logger ring, buffers)", "plug-in code and data",
                               "C and C++ run-time libraries", "other files (host program, libraries)",
                               "other anonymous memory (large malloc blocks)"};
        std::vector<double> kindLive[8], kindIdle[8];
        auto kindValues = [](const MemoryMap::Breakdown& b) {
            return std::vector<long>{b.stacks,     b.arenas,  b.mainHeap,   b.pluginStatic,
                                     b.pluginFile, b.runtime, b.otherFiles, b.otherAnon};
        };
        std::vector<double> stackCount, arenaCount, stoppedArenas, stoppedArenaCount, stoppedTotal;
        for (int run = 1; rc == 0 && run <= runs; ++run) {
            const double floorSeconds = ScaleFloor::allValues(ports, TAGS_PER_STATION, std::chrono::seconds(30));
            if (floorSeconds < 0) {
                std::fprintf(stderr, "run %d: the floor master did not get every value within 30 s\n", run);
                rc = 1;
                break;
            }
            // The outstations see the floor's connections closed before the driver's arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const RunResult r = runInFreshHost(config, stations, idleSeconds, logPath);
            if (!r.ok) {
                std::fprintf(stderr, "run %d: %s\n", run, r.why);
                rc = 1;
                break;
            }
            std::fprintf(stderr,
                         "run %d: floor %.3f s, live %.3f s (start() returned %.3f, first %.3f, half %.3f; CPU %.3f s, of which the host's polling %.3f), rss %.1f MiB (+%.1f), idle rss %.1f MiB, VmPTE %.2f MiB (+%.2f), %ld threads (+%ld), "
                         "idle %.2f %% of a core, stop %.3f s, %ld log lines (%ld Connected)\n",
                         run, floorSeconds, r.liveSeconds, r.startSeconds, r.firstLiveSeconds, r.halfLiveSeconds, r.liveCpuSeconds, r.pollCpuSeconds, r.rssMiB, r.rssGrowthMiB, r.rssIdleMiB, r.pageTablesMiB, r.pageTablesGrowthMiB, r.threads, r.driverThreads,
                         r.idlePercent, r.stopSeconds, r.logLines, r.connectedLines);
            floor.push_back(floorSeconds);
            ratio.push_back(r.liveSeconds / floorSeconds);
            live.push_back(r.liveSeconds);
            rss.push_back(r.rssMiB);
            growth.push_back(r.rssGrowthMiB);
            rssIdle.push_back(r.rssIdleMiB);
            threads.push_back(double(r.driverThreads));
            idle.push_back(r.idlePercent);
            stop.push_back(r.stopSeconds);
            connectedLines.push_back(double(r.connectedLines));
            heapInUse.push_back(r.heapInUseMiB);
            pageTables.push_back(r.pageTablesMiB);
            liveCpu.push_back(r.liveCpuSeconds - r.pollCpuSeconds);
            pageTablesGrowth.push_back(r.pageTablesGrowthMiB);
            const std::vector<long> a = kindValues(r.live), b = kindValues(r.idle);
            for (std::size_t k = 0; k < 8; ++k) {
                kindLive[k].push_back(double(a[k]) / 1024.0);
                kindIdle[k].push_back(double(b[k]) / 1024.0);
            }
            stackCount.push_back(double(r.live.stackCount));
            arenaCount.push_back(double(r.live.arenaCount));
            stoppedArenas.push_back(double(r.stopped.arenas) / 1024.0);
            stoppedArenaCount.push_back(double(r.stopped.arenaCount));
            stoppedTotal.push_back(double(r.stopped.total) / 1024.0);
        }
        if (rc == 0) {
            std::printf("bench_scale: %d outstations x %u tags, GI interval 60 s, %d runs, idle window %.0f s\n",
                        stations, TAGS_PER_STATION, runs, idleSeconds);
            Summary::of(floor).print(stdout, "floor: one-thread master, all values", "%.3f", "s");
            Summary::of(live).print(stdout, "start -> all tags hold their GI values", "%.3f", "s");
            Summary::of(ratio).print(stdout, "  driver / floor (per run)", "%.2f", "");
            Summary::of(liveCpu).print(stdout, "  CPU of the driver until then (process less the host's polling)", "%.3f", "s");
            Summary::of(rss).print(stdout, "resident memory of the process, all live", "%.1f", "MiB");
            Summary::of(growth).print(stdout, "  of which added by start", "%.1f", "MiB");
            Summary::of(rssIdle).print(stdout, "resident memory after the idle window", "%.1f", "MiB");
            Summary::of(threads).print(stdout, "threads added by start", "%.0f", "");
            Summary::of(idle).print(stdout, "CPU while idle", "%.2f", "% of one core");
            Summary::of(stop).print(stdout, "stop()", "%.3f", "s");
            Summary::of(connectedLines).print(stdout, "\"Connected\" lines written (one per outstation)", "%.0f", "");
            std::printf("resident memory by kind, all live (after the idle window), MiB\n");
            for (std::size_t k = 0; k < 8; ++k) {
                const Summary a = Summary::of(kindLive[k]), b = Summary::of(kindIdle[k]);
                std::printf("  %-48s %6.2f (%6.2f)   (min %.2f, max %.2f)\n", kinds[k], a.median, b.median, a.min, a.max);
            }
            Summary::of(stackCount).print(stdout, "  thread stacks counted", "%.0f", "");
            Summary::of(arenaCount).print(stdout, "  malloc arenas counted", "%.0f", "");
            Summary::of(stoppedTotal).print(stdout, "resident memory once stop() returned", "%.1f", "MiB");
            Summary::of(stoppedArenas).print(stdout, "  malloc arenas of other threads", "%.2f", "MiB");
            Summary::of(stoppedArenaCount).print(stdout, "  malloc arenas counted", "%.0f", "");
            Summary::of(heapInUse).print(stdout, "heap in use added by start (malloc'd, all arenas)", "%.2f", "MiB");
            Summary::of(pageTables).print(stdout, "page tables of the process (VmPTE, not resident memory), all live", "%.2f", "MiB");
            Summary::of(pageTablesGrowth).print(stdout, "  of which added by start", "%.2f", "MiB");
        }
    }
    close(toChild[1]);
    waitpid(child, &status, 0);
    std::remove(config.c_str());
    if (!std::getenv("IEC104_BENCH_KEEP_LOG")) std::remove(logPath.c_str());
    return rc;
}
