// CP56Time2a, the seven-octet time tag of IEC 60870-5-101/104.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

constexpr std::size_t CP56TIME2A_OCTETS = 7;

// Whether the seven octets at `p` are a valid time tag: the invalid bit (IV)
// clear and every field in its range (milliseconds 0..59999, minute 0..59,
// hour 0..23, month 1..12, year 0..99, day 1 to the last day of that month).
// A tag that is not valid says nothing about when the value was taken: the
// receiver uses its own time of arrival instead. Reserved, summer-time and
// day-of-week bits do not make a tag invalid.
bool cp56Time2aValid(const uint8_t* p);

// Reads the seven octets at `p` (milliseconds low/high, minutes, hours, day,
// month, two-digit year) as local standard time of the process's time zone:
// the summer-time bit is ignored and the zone's standard offset applies.
// Meant for a tag cp56Time2aValid accepts; any other is normalised by the
// calendar into some other date. Invalid, reserved and day-of-week bits are ignored.
std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p);

// Writes `when` into the seven octets at `out` as local standard time of the
// process's time zone, the convention cp56Time2aToTimePoint reads: the
// summer-time bit stays clear, and so do the invalid and day-of-week bits.
// Years outside 2000..2099 keep their last two digits.
void timePointToCp56Time2a(std::chrono::system_clock::time_point when, uint8_t* out);
