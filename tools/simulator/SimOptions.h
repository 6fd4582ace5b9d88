// What the iec104-sim command line asks for.
#pragma once

#include "BurstConfig.h"
#include "StationConfig.h"

#include <string>
#include <vector>

struct SimOptions {
    std::vector<StationConfig> stations;
    // --config FILE: stations from a driver configuration file, each made
    // from `configBase` (the settings given once); main adds them (SimDriverConfig).
    std::string driverConfig;
    StationConfig configBase;
    std::vector<BurstConfig> bursts;  // --burst, in order
    double seconds = 0.0;  // 0: until SIGINT or SIGTERM
    bool printStats = false;
    bool control = false;  // --control: commands from standard input (SimControl)
    bool help = false;
    bool version = false;
};
