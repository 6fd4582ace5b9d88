// End-to-end throughput of one busy outstation through the real plug-in,
// side by side with the ceiling of the same stream in the same run.
//
// An in-process blaster outstation sends, after STARTDT, a numbered stream of
// spontaneous short floats (type 13, cause 3, SQ clear, 30 objects = 246
// ASDU octets per I-frame) cycling over IOA 1..10000; the last value of every
// IOA is known. Mode B honours k = 12, mode A ignores k and writes as fast as
// the socket takes it.
//
// Per run and mode:
//   ceiling   a minimal reader (APDU headers, every IOA and float, an S-frame
//             every 8 I-frames; no logging, no tag table)
//   parse     mode A only: the ceiling reader without S-frames (the sender
//             ignores k), so the acknowledgements' cost shows apart
//   discard   mode A only: a reader that only counts the octets
//   driver    the plug-in loaded with dlopen, 10,000 tags in one connection,
//             standard output into a file (and once into /dev/null); the run
//             ends when the host sees the stream's last object through
//             readTag, and every tag is then checked against its last value.
// Objects per second count from the outstation's STARTDT con to the last
// object received (ceiling) or seen by the host (driver). CPU is given per
// 1,000 objects: the connection thread alone, and the whole process without
// the simulator's thread.
//
//   build-perf/bench/bench_e2e_throughput [--runs 5] [--objects 3000000] [--modes BA] [--tls]
//                                         [--placement split|shared|free]
//
// --placement (default split) shares out the CPUs the program may use
// (taskset): the outstation on the first, the reader on the second (the
// ceiling, parse and discard readers, and the driver's connection thread:
// the same CPU for all of them), the host's thread and the driver's other
// threads on the rest; "shared" puts the outstation beside the reader,
// "free" leaves it to the scheduler (see support/ThreadPlacement.h).
//
// --tls adds, per mode, the same stream from a second outstation over mutual
// TLS (certificates made for the run), run by the driver right after the
// plain one: its rate and CPU are given beside the plain driver's of the
// same run (modes "b" and "a"; no ceiling reader speaks TLS).
//
// Figures go to standard output once the driver no longer writes to it.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimServer.h"
#include "support/CeilingReader.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/ProcessProbe.h"
#include "support/StdoutTo.h"
#include "support/Summary.h"
#include "support/TestPki.h"
#include "support/ThreadPlacement.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t TAGS = 10000;
constexpr uint32_t IOA_FIRST = 1;
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Station {
    char mode;
    int id;
    uint16_t port;
    std::string configPath;
};

struct DriverRun {
    bool ok = false;
    std::string why;
    double objectsPerSecond = 0;
    double connUsPer1000 = -1;  // connection thread CPU-µs per 1,000 objects
    double procUsPer1000 = 0;   // process CPU-µs per 1,000 objects, simulator thread excluded
    double procAfterStartUsPer1000 = 0;  // the same from when start() returned: without the parse of 10,000 tags
    double otherUsPer1000 = 0;  // the logging thread
    long linesMissing = -1;     // frame lines the logger did not write (file runs)
    double wakesPer1000 = 0;    // the connection thread's sleeps (poll) per 1,000 objects
    double preemptsPer1000 = 0; // and how often it was preempted
    double simUsPer1000 = 0;    // the outstation's thread
};

long countLines(const std::string& path, const char* needle) {
    std::ifstream in(path);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

class Bench {
public:
    Bench(uint64_t objects, bool tls, ThreadPlacement::Plan placement)
        : objects_(objects), tls_(tls), placement_(std::move(placement)) {}

    bool setUp() {
        if (!host_.loaded()) {
            std::fprintf(stderr, "plug-in not loaded: %s\n", host_.error().c_str());
            return false;
        }
        std::vector<TestTag> tags;
        tags.reserve(TAGS);
        for (uint32_t i = 0; i < TAGS; ++i) tags.push_back({"F" + std::to_string(IOA_FIRST + i), "FI", 1, IOA_FIRST + i});
        const std::set<pid_t> before = ProcessProbe::taskIds();
        // Plain B, [TLS b], plain A, [TLS a].
        std::vector<char> modes = {'B', 'A'};
        if (tls_) modes = {'B', 'b', 'A', 'a'};
        for (char mode : modes) {
            const bool overTls = mode == 'b' || mode == 'a';
            StationConfig c;
            c.commonAddress = 1;
            c.stream.objects = objects_;
            c.stream.ioaFirst = IOA_FIRST;
            c.stream.ioaCount = TAGS;
            c.stream.perAsdu = 30;
            c.stream.honourK = mode == 'B' || mode == 'b';
            std::string tlsElement;
            if (overTls) {
                c.tls.certFile = stationId().certPath;
                c.tls.keyFile = stationId().keyPath;
                c.tls.caFile = caId().certPath;
                c.tls.requireClientCert = true;
                tlsElement = "<Tls CaFile=\"" + caId().certPath + "\" CertFile=\"" + masterId().certPath +
                             "\" KeyFile=\"" + masterId().keyPath + "\"/>";
            }
            std::string error;
            const int id = sim_.addStation(c, &error);
            if (id < 0) {
                std::fprintf(stderr, "simulator: %s\n", error.c_str());
                return false;
            }
            Station s{mode, id, sim_.port(id), "/tmp/iec104-bench-e2e-" + std::to_string(getpid()) + mode + ".xml"};
            std::ofstream(s.configPath) << configXml(
                {{1, std::string(overTls ? "TLS" : "BLAST") + mode, "127.0.0.1", s.port, 1, 60, tlsElement}}, tags);
            stations_.push_back(s);
            streams_[mode] = c.stream;
        }
        if (!sim_.start()) return false;
        SimServer::waitUntil([&] { return !ProcessProbe::newTasks(before).empty(); }, std::chrono::seconds(5));
        const auto fresh = ProcessProbe::newTasks(before);
        if (fresh.size() != 1) return false;
        simTid_ = fresh.front().tid;
        if (!placement_.pin(simTid_, placement_.outstation) || !placement_.pin(0, placement_.rest)) {
            std::perror("sched_setaffinity");
            return false;
        }
        logPath_ = "/tmp/iec104-bench-e2e-" + std::to_string(getpid()) + ".log";
        return true;
    }

    ~Bench() {
        sim_.stop();
        for (const Station& s : stations_) std::remove(s.configPath.c_str());
        if (!logPath_.empty()) std::remove(logPath_.c_str());
    }

    uint64_t streamOctets(char mode) const {
        const StreamConfig& c = streams_.at(mode);
        const uint64_t full = c.objects / c.perAsdu, rest = c.objects % c.perAsdu;
        return full * (12 + 8 * c.perAsdu) + (rest ? 12 + 8 * rest : 0);
    }

    // Objects per second of the ceiling reader; 0 on a failed or wrong run.
    double ceiling(const Station& s, double* cpuUsPer1000, unsigned ackEvery = CeilingReader::ACK_EVERY) {
        std::vector<float> last(TAGS, 0.0f);
        placement_.pin(0, placement_.reader);
        const double sim0 = ProcessProbe::threadCpuSeconds(simTid_);
        const ProcessProbe::ThreadSwitches sw0 = ProcessProbe::threadSwitches(gettid());
        const CeilingReader::Result r = CeilingReader::parseStream(s.port, objects_, IOA_FIRST, last, ackEvery);
        ceilingSimUsPer1000_ = (ProcessProbe::threadCpuSeconds(simTid_) - sim0) * 1e6 / (double(objects_) / 1000);
        const ProcessProbe::ThreadSwitches sw1 = ProcessProbe::threadSwitches(gettid());
        ceilingWakesPer1000_ = double(sw1.voluntary - sw0.voluntary) / (double(objects_) / 1000);
        ceilingPreemptsPer1000_ = double(sw1.involuntary - sw0.involuntary) / (double(objects_) / 1000);
        placement_.pin(0, placement_.rest);
        if (!r.ok || !lastValuesRight(s.mode, [&](uint32_t i) { return double(last[i]); })) return 0;
        *cpuUsPer1000 = r.cpuSeconds * 1e6 / (double(objects_) / 1000);
        return double(objects_) / secondsBetween(sim_.stats(s.id).streamStartedAt, r.end);
    }

    double discard(const Station& s, double* cpuUsPer1000) {
        // STARTDT con, then the stream.
        placement_.pin(0, placement_.reader);
        const CeilingReader::Result r = CeilingReader::discardStream(s.port, 6 + streamOctets(s.mode));
        placement_.pin(0, placement_.rest);
        if (!r.ok) return 0;
        *cpuUsPer1000 = r.cpuSeconds * 1e6 / (double(objects_) / 1000);
        return double(objects_) / secondsBetween(sim_.stats(s.id).streamStartedAt, r.end);
    }

    DriverRun driver(const Station& s, bool toFile) {
        DriverRun out;
        const uint64_t n = objects_;
        const std::size_t lastIndex = streams_.at(s.mode).ioaOf(n - 1) - IOA_FIRST;
        const double lastValue = StreamConfig::valueOf(n - 1);
        const StationStats statsBefore = sim_.stats(s.id);
        StationStats stats;
        double connCpu = -1, procCpu = 0, simCpu = 0, otherCpu = 0, procAfterStart = 0;
        ProcessProbe::ThreadSwitches connSwitches;
        {
            StdoutTo redirect(toFile ? logPath_.c_str() : "/dev/null");
            IDDriver* d = host_.create();
            const std::set<pid_t> before = ProcessProbe::taskIds();
            const double proc0 = ProcessProbe::processCpuSeconds();
            const double sim0 = ProcessProbe::threadCpuSeconds(simTid_);
            const bool started = startPlaced(d, s.configPath, before);
            const double procStarted = ProcessProbe::processCpuSeconds();
            const double simStarted = ProcessProbe::threadCpuSeconds(simTid_);
            const Clock::time_point deadline = Clock::now() + RUN_LIMIT;
            ExternTagData data{};
            bool seen = false;
            while (started && Clock::now() < deadline) {
                if (d->readTag(static_cast<int>(lastIndex), &data) == 0 && data.value == lastValue) {
                    seen = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const Clock::time_point end = Clock::now();
            // The driver still runs, so its threads and their clocks are there.
            for (const ProcessProbe::Task& t : ProcessProbe::newTasks(before)) {
                const double c = ProcessProbe::threadCpuSeconds(t.tid);
                if (t.name.rfind("104:", 0) == 0) {
                    connCpu = c;
                    connSwitches = ProcessProbe::threadSwitches(t.tid);
                }
                else if (t.name == "iec104-log")
                    otherCpu = c;
            }
            const double procEnd = ProcessProbe::processCpuSeconds();
            const double simEnd = ProcessProbe::threadCpuSeconds(simTid_);
            procCpu = procEnd - proc0;
            simCpu = simEnd - sim0;
            procAfterStart = (procEnd - procStarted) - (simEnd - simStarted);
            stats = sim_.stats(s.id);
            bool valuesRight = seen && lastValuesRight(s.mode, [&](uint32_t i) {
                                   ExternTagData t{};
                                   return d->readTag(static_cast<int>(i), &t) == 0 ? t.value : NAN;
                               });
            d->stop();
            host_.destroy(d);
            if (!started) out.why = "start failed";
            else if (!seen) out.why = "last object not seen within the limit";
            else if (!valuesRight) out.why = "a tag does not hold its last value";
            if (out.why.empty()) {
                out.ok = true;
                out.objectsPerSecond = double(n) / secondsBetween(stats.streamStartedAt, end);
            }
        }
        const double per1000 = double(n) / 1000;
        out.connUsPer1000 = connCpu < 0 ? -1 : connCpu * 1e6 / per1000;
        out.procUsPer1000 = (procCpu - simCpu) * 1e6 / per1000;
        out.procAfterStartUsPer1000 = procAfterStart * 1e6 / per1000;
        out.otherUsPer1000 = otherCpu * 1e6 / per1000;
        out.simUsPer1000 = simCpu * 1e6 / per1000;
        out.wakesPer1000 = double(connSwitches.voluntary) / per1000;
        out.preemptsPer1000 = double(connSwitches.involuntary) / per1000;
        if (toFile) {
            // One "RX frame" line per APDU the outstation sent.
            const long expected = long(stats.iFramesOut + stats.sFramesOut + stats.uFramesOut) -
                                  long(statsBefore.iFramesOut + statsBefore.sFramesOut + statsBefore.uFramesOut);
            out.linesMissing = expected - countLines(logPath_, "] RX frame: ");
        }
        return out;
    }

    // start() leaves the connections to a thread of its own, which starts
    // the connection thread later: every thread the driver makes starts on
    // the reader's CPU (threads inherit their creator's), and once the
    // connection thread is there the others are moved off it.
    bool startPlaced(IDDriver* d, const std::string& configPath, const std::set<pid_t>& before) {
        placement_.pin(0, placement_.reader);
        const bool started = d->start(configPath);
        if (started && placement_.pinned) {
            SimServer::waitUntil(
                [&] {
                    for (const ProcessProbe::Task& t : ProcessProbe::newTasks(before))
                        if (t.name.rfind("104:", 0) == 0) return true;
                    return false;
                },
                std::chrono::seconds(5));
            for (const ProcessProbe::Task& t : ProcessProbe::newTasks(before))
                placement_.pin(t.tid, t.name.rfind("104:", 0) == 0 ? placement_.reader : placement_.rest);
        }
        placement_.pin(0, placement_.rest);
        return started;
    }

    template <class Read>
    bool lastValuesRight(char mode, Read read) const {
        const StreamConfig& c = streams_.at(mode);
        for (uint32_t i = 0; i < TAGS; ++i) {
            const std::optional<float> want = c.lastValue(IOA_FIRST + i);
            if (want && read(i) != double(*want)) return false;
        }
        return true;
    }

    const std::vector<Station>& stations() const { return stations_; }
    // The outstation thread's CPU-µs per 1,000 objects in the last ceiling run.
    double ceilingSimUsPer1000() const { return ceilingSimUsPer1000_; }
    double ceilingWakesPer1000() const { return ceilingWakesPer1000_; }
    double ceilingPreemptsPer1000() const { return ceilingPreemptsPer1000_; }

private:
    // The TLS stations' certificates: made on first use.
    TestPki& pki() {
        if (!pki_) pki_ = std::make_unique<TestPki>();
        return *pki_;
    }
    const TestPki::Identity& caId() {
        if (!ca_) ca_ = &pki().issue("ca", {"Bench CA", "", -3600, 86400, true});
        return *ca_;
    }
    const TestPki::Identity& stationId() {
        if (!station_) station_ = &pki().issue("station", {"station", "IP:127.0.0.1"}, &caId());
        return *station_;
    }
    const TestPki::Identity& masterId() {
        if (!master_) master_ = &pki().issue("master", {"master"}, &caId());
        return *master_;
    }

    uint64_t objects_;
    bool tls_;
    ThreadPlacement::Plan placement_;
    std::unique_ptr<TestPki> pki_;
    const TestPki::Identity* ca_ = nullptr;
    const TestPki::Identity* station_ = nullptr;
    const TestPki::Identity* master_ = nullptr;
    SimServer sim_;
    PluginHost host_;
    std::vector<Station> stations_;
    std::map<char, StreamConfig> streams_;
    pid_t simTid_ = 0;
    double ceilingSimUsPer1000_ = 0, ceilingWakesPer1000_ = 0, ceilingPreemptsPer1000_ = 0;
    std::string logPath_;
};

struct Series {
    std::vector<double> ceiling, ceilingCpu, ceilingSim, driverSim, discard, fileRate, nullRate, fileRatio, nullRatio, discardRatio;
    std::vector<double> discardCpu, parse, parseCpu;  // mode A: the readers below the ceiling
    std::vector<double> conn, proc, other, connNull, procNull, missing, wakes, wakesNull, preempts;
    std::vector<double> ceilingWakes, ceilingPreempts;
    std::vector<double> procRun, procRunNull;  // from when start() returned
    // TLS modes: against the plain driver of the same mode and run.
    std::vector<double> rateVsPlain, rateVsPlainNull, connVsPlain, connVsPlainNull;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    uint64_t objects = 3000000;
    std::string modes = "BA";
    bool tls = false;
    ThreadPlacement::Mode placement = ThreadPlacement::Mode::Split;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--tls") == 0) tls = true;
        else if (hasValue && std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
        else if (hasValue && std::strcmp(argv[i], "--objects") == 0) objects = std::strtoull(argv[++i], nullptr, 10);
        else if (hasValue && std::strcmp(argv[i], "--modes") == 0) modes = argv[++i];
        else if (hasValue && std::strcmp(argv[i], "--placement") == 0) {
            if (!ThreadPlacement::parseMode(argv[++i], placement)) {
                std::fprintf(stderr, "--placement: split, shared or free\n");
                return 2;
            }
        }
    }
    if (objects < 1 || objects > StreamConfig::MAX_OBJECTS) {
        std::fprintf(stderr, "--objects: 1 to %llu\n", (unsigned long long)StreamConfig::MAX_OBJECTS);
        return 2;
    }
    SimServer::raiseOpenFileLimit(256);
    const ThreadPlacement::Plan plan = ThreadPlacement::plan(placement);
    Bench bench(objects, tls, plan);
    if (!bench.setUp()) return 1;

    std::map<char, Series> series;
    for (int run = 1; run <= runs; ++run) {
        for (const Station& s : bench.stations()) {
            const char plainMode = static_cast<char>(std::toupper(static_cast<unsigned char>(s.mode)));
            if (modes.find(plainMode) == std::string::npos) continue;
            Series& z = series[s.mode];
            if (plainMode != s.mode) {
                // Over TLS: beside the plain driver's run just before.
                const Series& plain = series[plainMode];
                for (bool toFile : {true, false}) {
                    const DriverRun r = bench.driver(s, toFile);
                    if (!r.ok) {
                        std::fprintf(stderr, "run %d mode %c (%s): %s\n", run, s.mode, toFile ? "file" : "/dev/null",
                                     r.why.c_str());
                        return 1;
                    }
                    if (toFile) {
                        z.fileRate.push_back(r.objectsPerSecond);
                        z.conn.push_back(r.connUsPer1000);
                        z.proc.push_back(r.procUsPer1000);
                        z.rateVsPlain.push_back(r.objectsPerSecond / plain.fileRate.back());
                        z.connVsPlain.push_back(r.connUsPer1000 / plain.conn.back());
                    } else {
                        z.nullRate.push_back(r.objectsPerSecond);
                        z.connNull.push_back(r.connUsPer1000);
                        z.procNull.push_back(r.procUsPer1000);
                        z.rateVsPlainNull.push_back(r.objectsPerSecond / plain.nullRate.back());
                        z.connVsPlainNull.push_back(r.connUsPer1000 / plain.connNull.back());
                    }
                }
                std::fprintf(stderr, "run %d mode %c (TLS) done\n", run, s.mode);
                continue;
            }
            double cpu = 0;
            const double ceiling = bench.ceiling(s, &cpu);
            if (ceiling <= 0) {
                std::fprintf(stderr, "run %d mode %c: the ceiling reader failed\n", run, s.mode);
                return 1;
            }
            z.ceiling.push_back(ceiling);
            z.ceilingCpu.push_back(cpu);
            z.ceilingSim.push_back(bench.ceilingSimUsPer1000());
            z.ceilingWakes.push_back(bench.ceilingWakesPer1000());
            z.ceilingPreempts.push_back(bench.ceilingPreemptsPer1000());
            if (s.mode == 'A') {
                double dCpu = 0, pCpu = 0;
                const double d = bench.discard(s, &dCpu);
                const double parse = bench.ceiling(s, &pCpu, 0);
                if (d <= 0 || parse <= 0) {
                    std::fprintf(stderr, "run %d mode A: the %s reader failed\n", run, d <= 0 ? "discard" : "parse");
                    return 1;
                }
                z.discard.push_back(d);
                z.discardRatio.push_back(ceiling / d);
                z.discardCpu.push_back(dCpu);
                z.parse.push_back(parse);
                z.parseCpu.push_back(pCpu);
            }
            for (bool toFile : {true, false}) {
                const DriverRun r = bench.driver(s, toFile);
                if (!r.ok) {
                    std::fprintf(stderr, "run %d mode %c (%s): %s\n", run, s.mode, toFile ? "file" : "/dev/null",
                                 r.why.c_str());
                    return 1;
                }
                if (toFile) {
                    z.fileRate.push_back(r.objectsPerSecond);
                    z.fileRatio.push_back(r.objectsPerSecond / ceiling);
                    z.conn.push_back(r.connUsPer1000);
                    z.proc.push_back(r.procUsPer1000);
                    z.procRun.push_back(r.procAfterStartUsPer1000);
                    z.other.push_back(r.otherUsPer1000);
                    z.missing.push_back(double(r.linesMissing));
                    z.wakes.push_back(r.wakesPer1000);
                    z.preempts.push_back(r.preemptsPer1000);
                    z.driverSim.push_back(r.simUsPer1000);
                } else {
                    z.nullRate.push_back(r.objectsPerSecond);
                    z.nullRatio.push_back(r.objectsPerSecond / ceiling);
                    z.connNull.push_back(r.connUsPer1000);
                    z.procNull.push_back(r.procUsPer1000);
                    z.procRunNull.push_back(r.procAfterStartUsPer1000);
                    z.wakesNull.push_back(r.wakesPer1000);
                }
            }
            std::fprintf(stderr, "run %d mode %c: ceiling %.0f, driver / ceiling %.3f (file) %.3f (null)\n", run, s.mode,
                         ceiling, z.fileRatio.back(), z.nullRatio.back());
        }
    }

    std::printf("bench_e2e_throughput: %llu objects (30 short floats per I-frame) over %u tags, %d runs\n",
                (unsigned long long)objects, TAGS, runs);
    std::printf("%s\n", plan.describe().c_str());
    for (char mode : {'B', 'A'}) {
        if (modes.find(mode) == std::string::npos) continue;
        const Series& z = series[mode];
        std::printf("mode %c (%s)\n", mode, mode == 'B' ? "k = 12 honoured" : "k ignored");
        Summary::of(z.ceiling).print(stdout, "ceiling reader objects/s", "%.0f", "");
        Summary::of(z.ceilingCpu).print(stdout, "ceiling reader CPU-us per 1000 objects", "%.1f", "");
        Summary::of(z.ceilingSim).print(stdout, "  outstation thread CPU-us / 1000 obj", "%.1f", "");
        Summary::of(z.ceilingWakes).print(stdout, "  ceiling reader wake-ups / 1000 obj", "%.2f", "");
        Summary::of(z.ceilingPreempts).print(stdout, "  ceiling reader preempted / 1000 obj", "%.2f", "");
        if (mode == 'A') {
            Summary::of(z.discard).print(stdout, "discard reader objects/s", "%.0f", "");
            Summary::of(z.discardRatio).print(stdout, "ceiling / discard", "%.3f", "");
            Summary::of(z.discardCpu).print(stdout, "discard reader CPU-us per 1000 objects", "%.1f", "");
            Summary::of(z.parse).print(stdout, "parse reader (no S-frames) objects/s", "%.0f", "");
            Summary::of(z.parseCpu).print(stdout, "parse reader CPU-us per 1000 objects", "%.1f", "");
        }
        Summary::of(z.fileRate).print(stdout, "driver objects/s, stdout to a file", "%.0f", "");
        Summary::of(z.fileRatio).print(stdout, "driver / ceiling, stdout to a file", "%.3f", "");
        Summary::of(z.nullRate).print(stdout, "driver objects/s, stdout to /dev/null", "%.0f", "");
        Summary::of(z.nullRatio).print(stdout, "driver / ceiling, stdout to /dev/null", "%.3f", "");
        Summary::of(z.conn).print(stdout, "connection thread CPU-us / 1000 obj (file)", "%.1f", "");
        Summary::of(z.connNull).print(stdout, "connection thread CPU-us / 1000 obj (null)", "%.1f", "");
        Summary::of(z.driverSim).print(stdout, "  outstation thread CPU-us / 1000 obj (file)", "%.1f", "");
        Summary::of(z.proc).print(stdout, "process CPU-us / 1000 obj (file)", "%.1f", "");
        Summary::of(z.procNull).print(stdout, "process CPU-us / 1000 obj (null)", "%.1f", "");
        // start() parses the configuration (10,000 tags) before it returns: a
        // fixed cost, about 16 µs per 1,000 objects of a 3,000,000-object run.
        Summary::of(z.procRun).print(stdout, "  the same from start() returned (file)", "%.1f", "");
        Summary::of(z.procRunNull).print(stdout, "  the same from start() returned (null)", "%.1f", "");
        Summary::of(z.other).print(stdout, "logging thread CPU-us / 1000 obj (file)", "%.1f", "");
        Summary::of(z.missing).print(stdout, "frame log lines missing (file)", "%.0f", "");
        // CPU per object grows with the wake-ups: a driver that keeps up with
        // the outstation sleeps in poll and reads what has just arrived, a
        // small chunk per wake-up; one that lags reads full 16 KiB chunks.
        Summary::of(z.wakes).print(stdout, "connection thread wake-ups / 1000 obj (file)", "%.2f", "");
        Summary::of(z.wakesNull).print(stdout, "connection thread wake-ups / 1000 obj (null)", "%.2f", "");
        Summary::of(z.preempts).print(stdout, "connection thread preempted / 1000 obj (file)", "%.2f", "");
        if (!tls) continue;
        const char tlsMode = static_cast<char>(std::tolower(static_cast<unsigned char>(mode)));
        const Series& t = series[tlsMode];
        std::printf("mode %c (the same stream over TLS)\n", tlsMode);
        Summary::of(t.fileRate).print(stdout, "driver objects/s, stdout to a file", "%.0f", "");
        Summary::of(t.rateVsPlain).print(stdout, "TLS / plain driver objects/s (file)", "%.3f", "");
        Summary::of(t.nullRate).print(stdout, "driver objects/s, stdout to /dev/null", "%.0f", "");
        Summary::of(t.rateVsPlainNull).print(stdout, "TLS / plain driver objects/s (null)", "%.3f", "");
        Summary::of(t.conn).print(stdout, "connection thread CPU-us / 1000 obj (file)", "%.1f", "");
        Summary::of(t.connVsPlain).print(stdout, "TLS / plain connection thread CPU (file)", "%.3f", "");
        Summary::of(t.connNull).print(stdout, "connection thread CPU-us / 1000 obj (null)", "%.1f", "");
        Summary::of(t.connVsPlainNull).print(stdout, "TLS / plain connection thread CPU (null)", "%.3f", "");
        Summary::of(t.proc).print(stdout, "process CPU-us / 1000 obj (file)", "%.1f", "");
        Summary::of(t.procNull).print(stdout, "process CPU-us / 1000 obj (null)", "%.1f", "");
    }
    return 0;
}
