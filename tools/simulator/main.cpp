// iec104-sim: IEC 60870-5-104 outstations on the command line.
#include "BurstOptions.h"
#include "EventBurst.h"
#include "SimCli.h"
#include "SimControl.h"
#include "SimDriverConfig.h"
#include "SimServer.h"
#include "iec104/Version.h"
#include "SimTlsOptions.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

SimServer* g_server = nullptr;
// --control: the reader thread may use the server while this is true.
std::mutex g_controlMutex;
bool g_controlOpen = true;

extern "C" void onSignal(int) {
    if (g_server) g_server->requestStop();
}

// The casts match %llu whatever type uint64_t is on the platform. The stall is held in
// nanoseconds, so 2500000 prints as 2.500 ms.
void printStats(uint16_t port, const StationStats& s) {
    std::printf(
        "iec104-sim :%u connections=%llu I/S/U in=%llu/%llu/%llu out=%llu/%llu/%llu seq-errors=%llu bad-acks=%llu "
        "protocol-errors=%llu gi=%llu spontaneous=%llu k-stalls=%llu longest-k-stall-ms=%.3f\n",
        port, (unsigned long long)s.connections, (unsigned long long)s.iFramesIn, (unsigned long long)s.sFramesIn,
        (unsigned long long)s.uFramesIn, (unsigned long long)s.iFramesOut, (unsigned long long)s.sFramesOut,
        (unsigned long long)s.uFramesOut, (unsigned long long)s.sequenceErrors, (unsigned long long)s.badAcks,
        (unsigned long long)s.protocolErrors, (unsigned long long)s.interrogations,
        (unsigned long long)s.spontaneousSent, (unsigned long long)s.kStalls, s.longestKStall.count() / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    if (!SimCli::parse(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "iec104-sim: %s\nTry 'iec104-sim --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(SimCli::usage(), stdout);
        std::fputs(SimTlsOptions::usage(), stdout);
        std::fputs(BurstOptions::usage(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("iec104-sim %s\n", IEC104_VERSION);
        return 0;
    }
    if (!options.driverConfig.empty()) {
        std::vector<std::string> notes;
        if (!SimDriverConfig::addStations(options.driverConfig, options.configBase, options.stations, notes, error)) {
            std::fprintf(stderr, "iec104-sim: %s\n", error.c_str());
            return 1;
        }
        for (const std::string& note : notes) std::printf("iec104-sim: %s\n", note.c_str());
    }
    bool verbose = false;
    for (const StationConfig& c : options.stations) verbose = verbose || c.verbose;
    if (verbose) std::setvbuf(stdout, nullptr, _IOLBF, 0);  // frames show up as they happen, even in a pipe
    // A listening socket and a connection per station, plus a few.
    SimServer::raiseOpenFileLimit(2 * options.stations.size() + 64);

    SimServer server;
    for (const StationConfig& c : options.stations) {
        const int id = server.addStation(c, &error);
        if (id < 0) {
            std::fprintf(stderr, "iec104-sim: station ca=%u: %s\n", c.commonAddress, error.c_str());
            return 1;
        }
        if (options.stations.size() <= 16)
            std::printf("iec104-sim: ca=%u listening on %s:%u (%s%zu points%s%s)\n", c.commonAddress,
                        c.bindAddress.c_str(), server.port(id), c.tls.enabled() ? "TLS, " : "", c.points.size(),
                        c.fault != Fault::None ? ", fault " : "", c.fault != Fault::None ? faultName(c.fault) : "");
        if (options.stations.size() <= 16)
            for (std::size_t p = 0; p < c.redundant.size(); ++p)
                std::printf("iec104-sim: ca=%u also listening on %s:%u (one redundancy group)\n", c.commonAddress,
                            c.redundant[p].bindAddress.c_str(), server.port(id, p + 1));
    }
    if (options.stations.size() > 16)
        std::printf("iec104-sim: %zu stations listening on %s:%u..%u\n", options.stations.size(),
                    options.stations.front().bindAddress.c_str(), server.port(0),
                    server.port(static_cast<int>(options.stations.size() - 1)));
    std::fflush(stdout);

    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Bursts run beside the loop, each on a thread of its own, until the loop ends.
    std::atomic<bool> stopBursts{false};
    std::vector<std::unique_ptr<EventBurst>> bursts;
    std::vector<std::thread> burstThreads;
    for (const BurstConfig& b : options.bursts) {
        if (b.station >= static_cast<int>(options.stations.size())) {
            std::fprintf(stderr, "iec104-sim: --burst station=%d: there are %zu stations\n", b.station,
                         options.stations.size());
            return 2;
        }
        bursts.push_back(std::make_unique<EventBurst>(server, b, options.stations[b.station].utcTime));
        std::printf("iec104-sim: burst of %llu changes of IOA %u (type %u) on ca=%u\n",
                    static_cast<unsigned long long>(b.changes), b.ioa, b.type,
                    options.stations[b.station].commonAddress);
    }
    std::fflush(stdout);
    for (auto& b : bursts) burstThreads.emplace_back([&stopBursts, burst = b.get()] { burst->runScheduled(stopBursts); });

    if (options.control) {
        // Blocked in a read of standard input until the next line; left behind at the end.
        std::thread([&server, stations = options.stations] {
            for (std::string line; std::getline(std::cin, line);) {
                std::lock_guard<std::mutex> lock(g_controlMutex);
                if (!g_controlOpen) return;
                const std::string answer = SimControl::apply(server, stations, line);
                if (!answer.empty()) std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }).detach();
    }
    server.run(std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000.0)));
    {
        // A command line read from now on finds the server gone.
        std::lock_guard<std::mutex> lock(g_controlMutex);
        g_controlOpen = false;
    }
    stopBursts.store(true);
    for (std::thread& t : burstThreads) t.join();
    g_server = nullptr;

    if (options.printStats)
        for (std::size_t i = 0; i < options.stations.size(); ++i)
            printStats(server.port(static_cast<int>(i)), server.stats(static_cast<int>(i)));
    std::printf("iec104-sim: stopped\n");
    return 0;
}
