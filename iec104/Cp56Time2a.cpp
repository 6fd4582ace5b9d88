#include "iec104/Cp56Time2a.h"

#include "iec104/Cp56TimeBase.h"

#include <ctime>
#include <initializer_list>

namespace {

constexpr uint8_t CP56_IV = 0x80;  // invalid bit of the minutes octet
constexpr uint8_t CP56_SU = 0x80;  // summer-time bit of the hours octet

// Seconds east of UTC of the process's zone in summer time (`summer`) or in
// standard time around `t`: the offset at `t` when its season matches, else
// the one half a year away. A zone that never keeps summer time has one
// offset; one that always does is an hour ahead of its standard time.
// localtime_r only reads the zone the process has set up (the driver's
// start does, in the host's thread); tzset() and mktime() read it again
// from the environment and the zone file on every call, which costs a
// system call and, from a connection thread, races the logging thread and
// the host's own time formatting inside the C library.
long zoneOffset(std::time_t t, bool summer) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    if ((tm.tm_isdst > 0) == summer) return tm.tm_gmtoff;
    for (const long shift : {-182L * 86400, 182L * 86400}) {
        const std::time_t other = t + shift;
        std::tm o{};
        if (localtime_r(&other, &o) != nullptr && (o.tm_isdst > 0) == summer) return o.tm_gmtoff;
    }
    return summer ? tm.tm_gmtoff : tm.tm_gmtoff - 3600;
}

// The calendar fields of the seven octets at `p`, seconds included.
std::tm fields(const uint8_t* p) {
    const unsigned ms = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    std::tm tm{};
    tm.tm_sec = static_cast<int>(ms / 1000);
    tm.tm_min = p[2] & 0x3F;
    tm.tm_hour = p[3] & 0x1F;
    tm.tm_mday = p[4] & 0x1F;
    tm.tm_mon = (p[5] & 0x0F) - 1;
    tm.tm_year = (p[6] & 0x7F) + 100;  // two-digit year 0..127 = 2000..2127
    return tm;
}

// `seconds` since the epoch, read as UTC fields `offset` seconds east, plus
// the milliseconds of the octets at `p`. A failed conversion (-1) is taken as
// is: one second before the epoch.
std::chrono::system_clock::time_point fromFields(const uint8_t* p, std::time_t seconds, long offset) {
    if (seconds != -1) seconds -= offset;
    const unsigned ms = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms % 1000);
}

// Writes `when` as the seven octets of the UTC fields `offset(t, summer)`
// seconds east, with the SU bit when `offset` sets `summer`.
template <typename Offset>
void toFields(std::chrono::system_clock::time_point when, Offset offset, uint8_t* out) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // Floor division: a time before the epoch keeps a millisecond part 0..999.
    long long seconds = sinceEpoch / 1000;
    long long millis = sinceEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    bool summer = false;
    const std::time_t shifted =
        static_cast<std::time_t>(seconds + offset(static_cast<std::time_t>(seconds), summer));
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    const unsigned ms = static_cast<unsigned>(tm.tm_sec) * 1000u + static_cast<unsigned>(millis);
    out[0] = static_cast<uint8_t>(ms & 0xFF);
    out[1] = static_cast<uint8_t>(ms >> 8);
    out[2] = static_cast<uint8_t>(tm.tm_min & 0x3F);
    out[3] = static_cast<uint8_t>((tm.tm_hour & 0x1F) | (summer ? CP56_SU : 0));
    out[4] = static_cast<uint8_t>(tm.tm_mday & 0x1F);
    out[5] = static_cast<uint8_t>((tm.tm_mon + 1) & 0x0F);
    out[6] = static_cast<uint8_t>(((tm.tm_year % 100) + 100) % 100);
}

}  // namespace

bool cp56Time2aValid(const uint8_t* p) {
    if ((p[2] & CP56_IV) != 0) return false;
    const unsigned ms = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    const unsigned minute = p[2] & 0x3F, hour = p[3] & 0x1F, day = p[4] & 0x1F, month = p[5] & 0x0F,
                   year = p[6] & 0x7F;
    if (ms > 59999 || minute > 59 || hour > 23 || month < 1 || month > 12 || year > 99 || day < 1) return false;
    // Years 2000..2099: every fourth is a leap year, 2000 included.
    static constexpr uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned last = DAYS[month - 1] + (month == 2 && year % 4 == 0 ? 1u : 0u);
    return day <= last;
}

std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p) {
    // The fields as if they were UTC, less the standard offset: local
    // standard time whatever the season.
    std::tm tm = fields(p);
    const std::time_t seconds = timegm(&tm);
    return fromFields(p, seconds, seconds == -1 ? 0 : zoneOffset(seconds, false));
}

std::chrono::system_clock::time_point cp56Time2aToTimePoint(const uint8_t* p, TimeBase base) {
    std::tm tm = fields(p);
    const std::time_t seconds = timegm(&tm);
    if (seconds == -1 || base == TimeBase::Utc) return fromFields(p, seconds, 0);
    // Local time: summer time when the SU bit is set, standard time when it
    // is clear, so the hour repeated at the end of summer time reads right.
    const bool summer = base == TimeBase::Local && (p[3] & CP56_SU) != 0;
    return fromFields(p, seconds, zoneOffset(seconds, summer));
}

void timePointToCp56Time2a(std::chrono::system_clock::time_point when, uint8_t* out) {
    // Standard time is UTC plus the zone's standard offset, whatever the season.
    toFields(when, [](std::time_t t, bool&) { return zoneOffset(t, false); }, out);
}

void timePointToCp56Time2a(std::chrono::system_clock::time_point when, TimeBase base, uint8_t* out) {
    toFields(when,
             [base](std::time_t t, bool& summer) -> long {
                 if (base == TimeBase::Utc) return 0;
                 if (base == TimeBase::LocalStandard) return zoneOffset(t, false);
                 std::tm tm{};
                 if (localtime_r(&t, &tm) == nullptr) return 0;
                 summer = tm.tm_isdst > 0;
                 return tm.tm_gmtoff;
             },
             out);
}
