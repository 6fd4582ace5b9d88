// The select -> execute gap of select-before-operate commands through the
// real plug-in, as the outstation sees it: from the moment the simulator
// receives a select to the moment it receives that command's execute (its
// own confirmation, the driver's turn-around and the way back), one process,
// one steady clock.
//
// Beside the commands the outstation streams values, so the driver keeps
// sending S-frames: an execute that follows one on a socket with Nagle's
// algorithm waits for the peer's delayed acknowledgement (about 40 ms).
// Connections with command tags have TCP_NODELAY set; a run prints how many
// gaps exceeded 1, 5 and 20 ms.
//
//   build/bench/bench_command_gap [--commands 200] [--rate 2000] [--stdout /dev/null]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "support/PluginHost.h"
#include "support/StdoutTo.h"
#include "support/Summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using StatusFn = int (*)(int, IEC104CommandStatus*);

std::string configXml(uint16_t port) {
    return "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
           "<MaxMasters>1</MaxMasters></GlobalOptions><Masters><MasterConnection masterId=\"1\" name=\"GAP\">"
           "<Network><IpAddress>127.0.0.1</IpAddress><Port>" +
           std::to_string(port) +
           "</Port></Network><Protocol><SlaveAddress>1</SlaveAddress><GiInterval>255</GiInterval>"
           "<WindowParameters><K>12</K><W>8</W></WindowParameters>"
           "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol></MasterConnection></Masters>"
           "<Tags><Tag Name=\"brk\" Type=\"DO_S\" masterId=\"1\" IOA=\"1001\" Command=\"C_SC_NA_1\"/>"
           "<Tag Name=\"f\" Type=\"FI\" masterId=\"1\" IOA=\"7000\"/></Tags></Options>";
}

}  // namespace

int main(int argc, char** argv) {
    int commands = 200;
    double rate = 2000;
    std::string stdoutPath = "/dev/null";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--commands") == 0) commands = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--stdout") == 0) stdoutPath = argv[i + 1];
    }
    PluginHost host;
    if (!host.loaded()) {
        std::fprintf(stderr, "plug-in not loaded: %s\n", host.error().c_str());
        return 1;
    }
    const auto status = reinterpret_cast<StatusFn>(host.symbol("iec104_command_status"));
    if (status == nullptr) {
        std::fprintf(stderr, "iec104_command_status not exported\n");
        return 1;
    }
    SimServer sim;
    StationConfig c;
    c.commonAddress = 1;
    SimPoint p;
    p.name = "brk";
    p.type = 1;
    p.ioa = 1001;
    p.value = 0;
    c.points = {p};
    c.commands.requireSelect = true;
    // Enough values for the whole run; they only keep acknowledgements flowing.
    c.stream.objects = std::min<uint64_t>(StreamConfig::MAX_OBJECTS, static_cast<uint64_t>(rate * 600));
    c.stream.ratePerSecond = rate;
    c.stream.ioaFirst = 7000;
    c.stream.ioaCount = 100;
    std::string error;
    const int st = sim.addStation(c, &error);
    if (st < 0 || !sim.start()) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    const std::string config = "/tmp/iec104-bench-command-gap-" + std::to_string(getpid()) + ".xml";
    std::ofstream(config) << configXml(sim.port(st));

    int ended = 0, confirmed = 0;
    {
        StdoutTo redirect(stdoutPath.c_str());
        IDDriver* d = host.create();
        if (!d->start(config)) {
            std::fprintf(stderr, "start failed\n");
            return 1;
        }
        SimServer::waitUntil([&] { return sim.stats(st).streamObjectsSent > 1000; }, std::chrono::seconds(10));
        for (int i = 0; i < commands; ++i) {
            const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
            while (!d->writeTag(0, i % 2) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            IEC104CommandStatus s{};
            s.size = sizeof s;
            while (Clock::now() < limit) {
                if (status(0, &s) == 0 && s.state >= IEC104_COMMAND_TERMINATED) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++ended;
            confirmed += s.state == IEC104_COMMAND_TERMINATED;
            // Commands land at different moments of the acknowledgement cycle.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
        }
        d->stop();
        host.destroy(d);
    }
    const std::vector<ReceivedApdu> received = sim.received(st);
    sim.stop();
    std::remove(config.c_str());

    // The received records hold the APCI: the ASDU starts at octet 6, its SCO at 15.
    std::vector<double> gaps;
    Clock::time_point selectAt{};
    for (const ReceivedApdu& r : received) {
        if (r.octets.size() != 16 || r.octets[6] != 45) continue;
        if (r.octets[15] & 0x80) {
            selectAt = r.at;
        } else if (selectAt != Clock::time_point{}) {
            gaps.push_back(std::chrono::duration<double, std::milli>(r.at - selectAt).count());
            selectAt = Clock::time_point{};
        }
    }
    std::sort(gaps.begin(), gaps.end());
    std::printf("bench_command_gap: %d select-before-operate commands (%d terminated), %.0f values/s beside them\n",
                ended, confirmed, rate);
    std::printf("  select -> execute at the outstation: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(gaps, 50), percentile(gaps, 90), percentile(gaps, 99), gaps.empty() ? 0.0 : gaps.back());
    for (const double ms : {1.0, 5.0, 20.0})
        std::printf("  gaps above %2.0f ms: %ld of %zu\n", ms,
                    static_cast<long>(std::count_if(gaps.begin(), gaps.end(), [ms](double g) { return g > ms; })),
                    gaps.size());
    return 0;
}
