/*
 * Splits an instant into whole seconds, which give the calendar fields, and a millisecond
 * remainder, which is merged with the seconds of the minute.
 */
#include "Cp56Time.h"

#include <ctime>

std::array<uint8_t, 7> Cp56Time::encode(std::chrono::system_clock::time_point t, bool utc) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long msPart = static_cast<long>(ms % 1000);
    // Division truncates towards zero, so times before 1970 leave a negative remainder: -1 ms
    // becomes second -1 plus 999 ms.
    if (msPart < 0) {
        msPart += 1000;
        --secs;
    }
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    // 12 s and 345 ms give 12345 = 0x3039, stored as 39 30.
    const unsigned milli = static_cast<unsigned>(tm.tm_sec * 1000 + msPart);
    const unsigned dow = tm.tm_wday == 0 ? 7 : static_cast<unsigned>(tm.tm_wday);  // 1 = Monday .. 7 = Sunday
    return {static_cast<uint8_t>(milli & 0xFF),
            static_cast<uint8_t>(milli >> 8),
            static_cast<uint8_t>(tm.tm_min & 0x3F),
            static_cast<uint8_t>((tm.tm_hour & 0x1F) | (!utc && tm.tm_isdst > 0 ? 0x80 : 0)),
            static_cast<uint8_t>((tm.tm_mday & 0x1F) | (dow << 5)),
            static_cast<uint8_t>((tm.tm_mon + 1) & 0x0F),
            static_cast<uint8_t>((tm.tm_year % 100) & 0x7F)};
}
