// The monitor's text rules: which driver lines its pane shows, and the
// last-error part of a station line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PaneFilter.h"
#include "StationErrorText.h"

namespace {

TEST(PaneFilter, LogLinesFromTheLevelUpAndTheMonitorsOwnLines) {
    const std::string debug = "[2026-05-17 12:34:55] [IEC104Master] [DEBUG] [TID:1] [South] RX frame: 68 04 0B 00 00 00";
    const std::string info = "[2026-05-17 12:34:55] [IEC104Master] [INFO] [TID:1] [South] Connected";
    const std::string warn = "[2026-05-17 12:34:55] [IEC104Master] [WARN] [TID:1] [South] t1 expired";
    const std::string error = "\x1b[31m[2026-05-17 12:34:55] [IEC104Master] [ERROR] [TID:1] Duplicate IOA: 100\x1b[0m";
    const std::string own = "iec104-monitor: stopping the driver";
    const std::string trace = "656nav0.0200197tagTagvalue0.0200197";
    const std::string console = "[IEC104] Driver started";
    const std::string quoted = "[x] [IEC104Master] [WARNING] not a level";
    const struct {
        PaneFilter::Level from;
        bool debug, info, warn, error, own, trace, console, quoted;
    } cases[] = {
        {PaneFilter::Level::Debug, true, true, true, true, true, false, false, false},
        {PaneFilter::Level::Info, false, true, true, true, true, false, false, false},
        {PaneFilter::Level::Warn, false, false, true, true, true, false, false, false},
        {PaneFilter::Level::Error, false, false, false, true, true, false, false, false},
        {PaneFilter::Level::All, true, true, true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        const PaneFilter f(c.from);
        SCOPED_TRACE(PaneFilter::name(c.from));
        auto shows = [&f](const std::string& line) { return f.shows(line.data(), line.size()); };
        EXPECT_EQ(shows(debug), c.debug);
        EXPECT_EQ(shows(info), c.info);
        EXPECT_EQ(shows(warn), c.warn);
        EXPECT_EQ(shows(error), c.error);
        EXPECT_EQ(shows(own), c.own);
        EXPECT_EQ(shows(trace), c.trace);
        EXPECT_EQ(shows(console), c.console);
        EXPECT_EQ(shows(quoted), c.quoted);
    }
    EXPECT_EQ(PaneFilter().from(), PaneFilter::Level::Warn);
    PaneFilter::Level level = PaneFilter::Level::Warn;
    EXPECT_TRUE(PaneFilter::parse("DEBUG", level));
    EXPECT_EQ(level, PaneFilter::Level::Debug);
    EXPECT_FALSE(PaneFilter::parse("verbose", level));
}

IEC104ConnectionStatus station(int32_t state, int64_t sinceMs, int64_t errorMs, const char* error) {
    IEC104ConnectionStatus s{};
    s.state = state;
    s.state_since_ms = sinceMs;
    s.last_error_ms = errorMs;
    std::strncpy(s.last_error, error, sizeof s.last_error - 1);
    return s;
}

TEST(StationErrorText, TheAgeComesFirstAndAnOldErrorGoesOnceTheLinkHasStayedUp) {
    const int64_t now = 1'800'000'000'000;
    const int64_t minute = 60'000;
    const struct {
        const char* label;
        IEC104ConnectionStatus status;
        std::string text;
    } cases[] = {
        {"no error", station(IEC104_STATE_DATA_TRANSFER, now - minute, 0, ""), ""},
        {"down now", station(IEC104_STATE_CONNECTING, now - 5000, now - 5000, "connect: Connection refused"),
         "  error 5 s ago: connect: Connection refused"},
        {"just now", station(IEC104_STATE_CONNECTING, now - 500, now - 500, "connect: Connection refused"),
         "  error just now: connect: Connection refused"},
        {"recovered a moment ago", station(IEC104_STATE_DATA_TRANSFER, now - 20'000, now - 3 * minute, "t1 expired"),
         "  recovered, error 3 min ago: t1 expired"},
        {"up for longer than a minute after it",
         station(IEC104_STATE_DATA_TRANSFER, now - 2 * minute, now - 3 * minute, "t1 expired"), ""},
        {"an error during this data transfer", station(IEC104_STATE_DATA_TRANSFER, now - 3 * minute, now - minute,
                                                        "unexpected ASDU"),
         "  error 60 s ago: unexpected ASDU"},
        {"hours", station(IEC104_STATE_CONNECTED, now - 1000, now - 3 * 60 * minute, "STARTDT not confirmed"),
         "  error 3 h ago: STARTDT not confirmed"},
        {"days", station(IEC104_STATE_CONNECTING, now - 1000, now - 50 * 60 * minute, "connect: timed out"),
         "  error 2 d ago: connect: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StationErrorText::of(c.status, now), c.text);
    }
}

}  // namespace
