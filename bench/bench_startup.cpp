// Start-up with a large configuration: 100 MasterConnections and 10,000 tags
// (100 per connection).
//
//   parse    MasterConfigParser::parseFromFile alone (XML, checks, tag
//            tables, host index table)
//   start    IDDriver::start through the plug-in loaded with dlopen: the same
//            parse plus handing the configuration to the supervisor thread;
//            the connections point at a loopback port nobody listens on
//   stop     the stop() that follows each start (the logger writes what the
//            parse queued before it ends)
//
//   build-perf/bench/bench_startup [--runs 21]
//
// The driver's standard output and the parse lines go to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/MasterConfigParser.h"
#include "support/ConfigXml.h"
#include "support/LoopbackPorts.h"
#include "support/PluginHost.h"
#include "support/Summary.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

    constexpr int CONNECTIONS = 100, TAGS_PER_CONNECTION = 100;
    const unsigned port = refusedPort();
    std::vector<TestConnection> connections;
    std::vector<TestTag> tags;
    for (int c = 1; c <= CONNECTIONS; ++c) {
        const std::string name = "RTU" + std::to_string(c);
        connections.push_back({c, name, "127.0.0.1", port, c, 60});
        for (int t = 1; t <= TAGS_PER_CONNECTION; ++t)
            tags.push_back({name + "_AI" + std::to_string(t), t % 2 ? "FI" : "DI", c, static_cast<unsigned>(t)});
    }
    const std::string path = "/tmp/iec104-bench-startup-" + std::to_string(getpid()) + ".xml";
    const std::string xml = configXml(connections, tags, CONNECTIONS);
    std::ofstream(path) << xml;

    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);

    std::vector<double> parse, start, stop;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        const Clock::time_point t0 = Clock::now();
        std::shared_ptr<MasterConfig> config = MasterConfigParser::parseFromFile(path);
        parse.push_back(msSince(t0));
        ok = config && config->masters.size() == CONNECTIONS;
    }
    {
        PluginHost host;
        ok = ok && host.loaded();
        IDDriver* d = ok ? host.create() : nullptr;
        for (int run = 0; run < runs && ok; ++run) {
            const Clock::time_point t0 = Clock::now();
            ok = d->start(path);
            start.push_back(msSince(t0));
            const Clock::time_point t1 = Clock::now();
            d->stop();
            stop.push_back(msSince(t1));
        }
        if (d) host.destroy(d);
    }

    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(devNull);
    std::remove(path.c_str());
    if (!ok) {
        std::fprintf(stderr, "bench_startup: a parse or start failed\n");
        return 1;
    }
    std::printf("bench_startup: %d connections, %zu tags, %zu octets of XML, %d runs each\n", CONNECTIONS, tags.size(),
                xml.size(), runs);
    Summary::of(parse).print(stdout, "MasterConfigParser::parseFromFile", "%.2f", "ms");
    Summary::of(start).print(stdout, "IDDriver::start through dlopen", "%.2f", "ms");
    Summary::of(stop).print(stdout, "IDDriver::stop after it", "%.2f", "ms");
    return 0;
}
