// Logger::log writes plain conversions itself and leaves everything else to
// vsnprintf; either way the queued text must be what snprintf gives, cut at
// the message limit.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "log/Logger.h"

namespace {

class LoggerFormat : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::shutdown();
        drain();
        Logger::setLevel(Logger::DEBUG);
    }
    static std::string drain() {
        std::string last;
        Logger::LogMessage m;
        while (Logger::dequeue(m)) last = m.text;
        return last;
    }
    // What log queued for this call, next to what snprintf makes of it.
    template <class... Args>
    void same(const char* format, Args... args) {
        SCOPED_TRACE(format);
        Logger::log(Logger::INFO, format, args...);
        char want[Logger::MAX_LOG_LENGTH];
        std::snprintf(want, sizeof want, format, args...);
        EXPECT_EQ(drain(), want);
    }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

TEST_F(LoggerFormat, EveryConversionGivesWhatSnprintfGives) {
    const std::string longName(700, 'n');
    // Plain conversions.
    same("no conversion at all");
    same("");
    same("[%s] Received I frame and local recived frame sequence no %d", "RTU1", 65535);
    same("%d %d %d %d", 0, -1, INT_MAX, INT_MIN);
    same("%u %lu %ld %ld %zu", UINT_MAX, ULONG_MAX, LONG_MIN, LONG_MAX, SIZE_MAX);
    same("100%% and %s%%", "more");
    same("%s%s%s", "", "a", "");
    // Cut at the limit: inside a string, inside a number, on a literal.
    same("[%s] tail", longName.c_str());
    same("%s %d", std::string(505, 'x').c_str(), -1234567);
    same("%s and then some literal text", std::string(500, 'y').c_str());
    // Handed to vsnprintf.
    same("[%s] Tag=%-10s IOA=%-4u Flag=%-2u Val=%-4f", "RTU1", "T1", 7u, 0u, 1.5);
    same("%zd of %zu octets, %x %c %5d %.3s", static_cast<ssize_t>(-1), static_cast<std::size_t>(6), 255u, 'c', 42,
         "abcdef");
    same("%lld %llu", LLONG_MIN, ULLONG_MAX);
}

#pragma GCC diagnostic pop

}  // namespace
