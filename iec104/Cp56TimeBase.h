// CP56Time2a under the outstation's configured time base (<TimeBase>):
// local standard time (the connection's long-standing rule, Cp56Time2a.h),
// local time with the summer-time bit, or UTC.
#pragma once

#include <chrono>
#include <cstdint>

#include "config/FieldSettings.h"

// Reads the seven octets at `p` (a tag cp56Time2aValid accepts) as `base`:
// LocalStandard exactly as cp56Time2aToTimePoint; Local as local time, summer
// time when the SU bit is set and standard time when it is clear (so the
// repeated hour at the end of summer time reads right); Utc as UTC.
std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p, TimeBase base);

// Writes `when` as `base`: LocalStandard exactly as timePointToCp56Time2a;
// Local as local time with the SU bit set while summer time is in force; Utc
// as UTC with the SU bit clear.
void timePointToCp56Time2a(std::chrono::system_clock::time_point when, TimeBase base, uint8_t* out);
