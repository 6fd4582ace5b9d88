/*
 * Converts between the seven octets and a time point under one of three time bases. LocalStandard
 * is passed on to the functions without a base argument; Utc and Local go through calendar fields,
 * which the C library turns into whole seconds or fills from them. Milliseconds travel apart from
 * those fields and join at the end.
 */
#include "iec104/Cp56TimeBase.h"

#include <ctime>

#include "iec104/Cp56Time2a.h"

namespace {

constexpr uint8_t CP56_SU = 0x80;  // summer-time bit of the hours octet

std::tm fields(const uint8_t* p) {
    const unsigned ms = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    std::tm tm{};
    // Octets 0x39 0x30 give 12345 ms: 12 goes into tm_sec here, and the caller adds the remaining
    // 345 ms itself.
    tm.tm_sec = static_cast<int>(ms / 1000);
    tm.tm_min = p[2] & 0x3F;
    tm.tm_hour = p[3] & 0x1F;
    tm.tm_mday = p[4] & 0x1F;
    tm.tm_mon = (p[5] & 0x0F) - 1;
    tm.tm_year = (p[6] & 0x7F) + 100;  // two-digit year = 2000..2099
    return tm;
}

}  // namespace

std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p, TimeBase base) {
    if (base == TimeBase::LocalStandard) return cp56Time2aToTimePoint(p);
    std::tm tm = fields(p);
    std::time_t seconds;
    if (base == TimeBase::Utc) {
        seconds = timegm(&tm);
    } else {
        tm.tm_isdst = (p[3] & CP56_SU) != 0 ? 1 : 0;
        seconds = std::mktime(&tm);
    }
    const unsigned ms = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms % 1000);
}

void timePointToCp56Time2a(std::chrono::system_clock::time_point when, TimeBase base, uint8_t* out) {
    if (base == TimeBase::LocalStandard) return timePointToCp56Time2a(when, out);
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    long long seconds = sinceEpoch / 1000;
    long long millis = sinceEpoch % 1000;
    // -1 ms divides into 0 s and -1 ms; this step makes it -1 s and 999 ms, so the unsigned cast
    // below stays in range.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (base == TimeBase::Utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    const unsigned ms = static_cast<unsigned>(tm.tm_sec) * 1000u + static_cast<unsigned>(millis);
    const bool summer = base == TimeBase::Local && tm.tm_isdst > 0;
    out[0] = static_cast<uint8_t>(ms & 0xFF);
    out[1] = static_cast<uint8_t>(ms >> 8);
    out[2] = static_cast<uint8_t>(tm.tm_min & 0x3F);
    out[3] = static_cast<uint8_t>((tm.tm_hour & 0x1F) | (summer ? CP56_SU : 0));
    out[4] = static_cast<uint8_t>(tm.tm_mday & 0x1F);
    out[5] = static_cast<uint8_t>((tm.tm_mon + 1) & 0x0F);
    // tm_year 125 gives 25; adding 100 lifts the negative remainder of a year before 1900, so -1
    // gives 99.
    out[6] = static_cast<uint8_t>(((tm.tm_year % 100) + 100) % 100);
}
