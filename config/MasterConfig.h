#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/MasterConnectionConfig.h"
#include "log/Logger.h"

// One parsed configuration file.
struct MasterConfig {
    std::string version;
    int32_t physicalLayer;
    int32_t logLevel;
    int32_t maxMasters;
    std::vector<MasterConnectionConfig> masters;  // file order = start order
    // The logger's level, from the optional <GlobalOptions><DriverLogLevel>; DEBUG without it.
    Logger::Level driverLogLevel;
    // The log queue's slots, from the optional <GlobalOptions><LogQueueSize>;
    // Logger::MAX_QUEUE_SIZE without it.
    std::size_t logQueueSize = Logger::MAX_QUEUE_SIZE;
};
