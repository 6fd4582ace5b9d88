// CP56Time2a under each time base, written and read back across both summer
// time changes of a zone with summer time, and in UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "iec104/Cp56TimeBase.h"

namespace {

class Zone {
public:
    explicit Zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST(Cp56TimeBase, AcrossSummerTimeChangesAndInUtc) {
    const struct {
        const char* tz;
        long long utcSeconds;
        TimeBase base;
        uint8_t minute, hour, day, month;  // hour with the SU bit
        const char* label;
    } cases[] = {
        // Berlin, the last second of standard time in March: 01:59:59 CET.
        {"Europe/Berlin", 1774745999, TimeBase::Local, 59, 1, 29, 3, "March, before: local"},
        {"Europe/Berlin", 1774745999, TimeBase::LocalStandard, 59, 1, 29, 3, "March, before: local standard"},
        {"Europe/Berlin", 1774745999, TimeBase::Utc, 59, 0, 29, 3, "March, before: UTC"},
        // The first second of summer time: 03:00 CEST, 02:00 in standard time.
        {"Europe/Berlin", 1774746000, TimeBase::Local, 0, 0x80 | 3, 29, 3, "March, after: local"},
        {"Europe/Berlin", 1774746000, TimeBase::LocalStandard, 0, 2, 29, 3, "March, after: local standard"},
        {"Europe/Berlin", 1774746000, TimeBase::Utc, 0, 1, 29, 3, "March, after: UTC"},
        // October: 02:30 comes twice, told apart by the SU bit.
        {"Europe/Berlin", 1792888200, TimeBase::Local, 30, 0x80 | 2, 25, 10, "October, first 02:30: local"},
        {"Europe/Berlin", 1792888200, TimeBase::LocalStandard, 30, 1, 25, 10, "October, first: local standard"},
        {"Europe/Berlin", 1792888200, TimeBase::Utc, 30, 0, 25, 10, "October, first: UTC"},
        {"Europe/Berlin", 1792891800, TimeBase::Local, 30, 2, 25, 10, "October, second 02:30: local"},
        {"Europe/Berlin", 1792891800, TimeBase::LocalStandard, 30, 2, 25, 10, "October, second: local standard"},
        {"Europe/Berlin", 1792891800, TimeBase::Utc, 30, 1, 25, 10, "October, second: UTC"},
        // A zone without summer time: the three agree.
        {"UTC", 1792888200, TimeBase::Local, 30, 0, 25, 10, "UTC zone: local"},
        {"UTC", 1792888200, TimeBase::LocalStandard, 30, 0, 25, 10, "UTC zone: local standard"},
        {"UTC", 1792888200, TimeBase::Utc, 30, 0, 25, 10, "UTC zone: UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Zone zone(c.tz);
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(c.utcSeconds)) +
                          std::chrono::milliseconds(125);
        uint8_t octets[7] = {};
        timePointToCp56Time2a(when, c.base, octets);
        EXPECT_EQ(octets[0] | octets[1] << 8, (c.utcSeconds % 60) * 1000 + 125);
        EXPECT_EQ(octets[2], c.minute);
        EXPECT_EQ(octets[3], c.hour);
        EXPECT_EQ(octets[4], c.day);
        EXPECT_EQ(octets[5], c.month);
        EXPECT_EQ(octets[6], 26);
        EXPECT_EQ(cp56Time2aToTimePoint(octets, c.base), when) << "read back";
    }
}

// The zone is the one set up at the driver's start: a connection thread
// never reads the environment again (a host changing TZ later, or another
// thread's tzset(), changes nothing under it).
TEST(Cp56TimeBase, EveryBaseKeepsTheZoneSetUpAtStart) {
    Zone zone("Europe/Berlin");
    setenv("TZ", "UTC", 1);  // no tzset(): the zone in force stays Berlin's
    // 2026-10-25 02:30:00.125 summer time (SU set) = 00:30:00.125 UTC.
    const uint8_t octets[7] = {0x7D, 0x00, 30, 0x80 | 2, 25, 10, 26};
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1792888200)) +
                      std::chrono::milliseconds(125);
    const struct {
        TimeBase base;
        long long shift;  // seconds `when` lies after what the octets read as
        uint8_t hourWritten;  // the SU bit only under the local time base
        const char* label;
    } cases[] = {
        {TimeBase::Local, 0, 0x80 | 2, "local"},
        {TimeBase::LocalStandard, -3600, 2, "local standard: 02:30 CET"},
        {TimeBase::Utc, -7200, 2, "UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto read = cp56Time2aToTimePoint(octets, c.base);
        EXPECT_EQ(read + std::chrono::seconds(c.shift), when);
        uint8_t written[7] = {};
        timePointToCp56Time2a(read, c.base, written);
        uint8_t expected[7] = {0x7D, 0x00, 30, c.hourWritten, 25, 10, 26};
        EXPECT_EQ(std::string(written, written + 7), std::string(expected, expected + 7)) << "written back";
    }
}

}  // namespace
