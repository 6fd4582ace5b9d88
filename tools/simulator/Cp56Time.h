// CP56Time2a: the 7-octet time tag of the time-tagged monitoring types.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class Cp56Time {
public:
    // Milliseconds, minutes, hours (+ summer-time bit), day + day of week, month, two-digit year.
    // utc: the fields are UTC; otherwise local time with the summer-time bit when it is in force.
    static std::array<uint8_t, 7> encode(std::chrono::system_clock::time_point t, bool utc);
};
