// The --burst option of iec104-sim: key=value pairs into a BurstConfig.
#pragma once

#include "BurstConfig.h"

#include <string>

class BurstOptions {
public:
    // "ioa=5,changes=1000,rate=1000,per-asdu=4,type=30,after-ms=2000,every-ms=10000,station=0".
    static bool parse(const std::string& arg, BurstConfig& out, std::string& error);
    static const char* usage();
};
