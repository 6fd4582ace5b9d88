// What the iec104-sim command line asks for.
#pragma once

#include "StationConfig.h"

#include <vector>

struct SimOptions {
    std::vector<StationConfig> stations;
    double seconds = 0.0;  // 0: until SIGINT or SIGTERM
    bool printStats = false;
    bool help = false;
    bool version = false;
};
