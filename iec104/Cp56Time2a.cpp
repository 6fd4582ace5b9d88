#include "iec104/Cp56Time2a.h"

#include <ctime>

std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p) {
    const unsigned ms = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    std::tm tm{};  // tm_isdst = 0: standard time
    tm.tm_sec = static_cast<int>(ms / 1000);
    tm.tm_min = p[2] & 0x3F;
    tm.tm_hour = p[3] & 0x1F;
    tm.tm_mday = p[4] & 0x1F;
    tm.tm_mon = (p[5] & 0x0F) - 1;
    tm.tm_year = (p[6] & 0x7F) + 100;  // two-digit year 0..127 = 2000..2127
    // A failed conversion (-1) is taken as is: one second before the epoch.
    const std::time_t seconds = std::mktime(&tm);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms % 1000);
}
