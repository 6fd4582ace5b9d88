// One information object of a simulated outstation.
#pragma once

#include <cstdint>
#include <string>

struct SimPoint {
    std::string name;
    uint8_t type = 13;  // one of the InfoType types
    uint32_t ioa = 0;
    // Single point 0/1, double point 0..3, normalized -1..+1, scaled -32768..32767, float any finite value.
    double value = 0.0;
    // Quality bits as on the wire: IV 0x80, NT 0x40, SB 0x20, BL 0x10, OV 0x01 (measurands only).
    uint8_t quality = 0;
    // Per second: the change of a measurand, or the number of state toggles of a single/double point.
    double rate = 0.0;
    double toggleCredit = 0.0;  // toggles accrued but not yet made
    // Interrogation group 1..16 whose group interrogation (QOI 20 + group) it answers; 0: none.
    uint8_t interrogationGroup = 0;
};
