// CP56Time2a, the seven-octet time tag of IEC 60870-5-101/104.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

constexpr std::size_t CP56TIME2A_OCTETS = 7;

// Reads the seven octets at `p` (milliseconds low/high, minutes, hours, day,
// month, two-digit year) as local standard time of the process's time zone:
// the summer-time bit is ignored and mktime is asked for standard time, so
// out-of-range fields are normalised by mktime (61000 ms carries into the
// next minute, month 0 is December of the year before). Invalid, reserved
// and day-of-week bits are ignored.
std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p);

// Writes `when` into the seven octets at `out` as local standard time of the
// process's time zone, the convention cp56Time2aToTimePoint reads: the
// summer-time bit stays clear, and so do the invalid and day-of-week bits.
// Years outside 2000..2099 keep their last two digits.
void timePointToCp56Time2a(std::chrono::system_clock::time_point when, uint8_t* out);
