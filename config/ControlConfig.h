#pragma once

#include <cstdint>

// Station-wide control-direction duties of one connection, each off unless
// its element is in the file.
struct ControlConfig {
    bool clockSync = false;             // <ClockSync interval="S"/>
    uint32_t clockSyncInterval = 0;     // seconds; 0: only when data transfer starts
    bool counterInterrogation = false;  // <CounterInterrogation interval="S" qualifier="Q"/>
    uint32_t counterInterval = 0;       // seconds, at least 1
    uint8_t counterQualifier = 5;       // QCC: general request, no freeze
};
