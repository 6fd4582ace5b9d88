// A burst of changes of one point, faster than any host polls: a trip and
// reclose within milliseconds, a thousand changes in a second, several
// changes of the point in one ASDU. Every change carries its own time tag.
#pragma once

#include <cstdint>

struct BurstConfig {
    uint32_t ioa = 1;
    uint64_t changes = 0;  // 0: no burst
    // 30 single point (1, 0, 1, ...), 31 double point (2 on, 1 off, 2, ...) or 36 short float (1, 2, 3, ...), all with time tag.
    uint8_t type = 30;
    uint8_t perAsdu = 1;         // changes of the point per ASDU (at most what fits in 249 octets)
    double ratePerSecond = 0.0;  // changes per second; 0: as fast as the link takes them
    uint32_t afterMs = 1000;     // from the start of the simulator (or of the previous burst)
    uint32_t everyMs = 0;        // repeat the burst this long after the start of the previous one; 0: once
    int station = 0;             // index of the station (command-line order)

    bool enabled() const { return changes > 0; }
    // The value of change j (from 0).
    double valueOf(uint64_t j) const {
        if (type == 30) return (j + 1) % 2;
        if (type == 31) return 1 + (j + 1) % 2;
        return static_cast<double>(j + 1);
    }
    // The most changes one ASDU of the type can carry.
    uint8_t mostPerAsdu() const { return type == 36 ? 16 : 22; }  // (249 - 6) / (3 + element + 7)
};
