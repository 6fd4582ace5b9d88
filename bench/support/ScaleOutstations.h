// The outstations of the scale benchmarks: a simulator child process with `stations` stations
// of TAGS_PER_STATION short floats each on 127.0.0.1, values from pointValue.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "SimServer.h"

namespace ScaleOutstations {

constexpr uint32_t TAGS_PER_STATION = 10;

inline double pointValue(int station, uint32_t ioa) { return station * 16.0 + ioa + 0.25; }

// Child: the outstations; with `tls`, a second set of the same stations serving TLS. Writes the
// port numbers to `out` (the TLS set's after the plain set's), then serves until `in` closes.
[[noreturn]] inline void runSimulator(int stations, int out, int in, const SimTlsConfig* tls = nullptr) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(900);
    const int total = tls ? 2 * stations : stations;
    SimServer::raiseOpenFileLimit(2 * static_cast<std::size_t>(total) + 64);
    SimServer sim;
    std::vector<uint16_t> ports;
    for (int k = 0; k < total; ++k) {
        const int s = k % stations;
        StationConfig c;
        if (k >= stations) c.tls = *tls;
        c.commonAddress = static_cast<uint16_t>(s + 1);
        for (uint32_t ioa = 1; ioa <= TAGS_PER_STATION; ++ioa) {
            SimPoint p;
            p.name = "P" + std::to_string(ioa);
            p.type = 13;
            p.ioa = ioa;
            p.value = pointValue(s, ioa);
            c.points.push_back(p);
        }
        std::string error;
        const int id = sim.addStation(c, &error);
        if (id < 0) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            _exit(1);
        }
        ports.push_back(sim.port(id));
    }
    if (!sim.start()) _exit(1);
    const ssize_t w = write(out, ports.data(), ports.size() * sizeof(uint16_t));
    close(out);
    if (w != static_cast<ssize_t>(ports.size() * sizeof(uint16_t))) _exit(1);
    char c;
    while (read(in, &c, 1) > 0) {
    }
    sim.stop();
    _exit(0);
}

}  // namespace ScaleOutstations

namespace ScaleOutstations {

// Starts the simulator child before this process has threads; fills `ports`. The child ends when
// `toChild` is closed. false when it did not start.
inline bool start(int stations, std::vector<uint16_t>& ports, int& toChild, pid_t& child,
                  const SimTlsConfig* tls = nullptr) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        runSimulator(stations, up[1], down[0], tls);
    }
    close(up[1]);
    close(down[0]);
    toChild = down[1];
    ports.assign(static_cast<std::size_t>(tls ? 2 * stations : stations), 0);
    std::size_t got = 0;
    const std::size_t want = ports.size() * sizeof(uint16_t);
    while (got < want) {
        const ssize_t n = read(up[0], reinterpret_cast<char*>(ports.data()) + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(up[0]);
    return got == want;
}

}  // namespace ScaleOutstations
