// The simulator's bursts: the --burst settings, and the record of a paced
// burst (each change its own time tag, as far apart as the rate says).
#include <gtest/gtest.h>

#include <atomic>

#include "BurstOptions.h"
#include "EventBurst.h"
#include "SimServer.h"

TEST(SimBurst, SettingsAreReadOrRefusedWithTheReason) {
    const struct {
        const char* arg;
        bool ok;
        const char* errorPart;
    } cases[] = {
        {"ioa=5,changes=2,rate=50", true, ""},
        {"ioa=7,changes=1000,rate=1000,per-asdu=4,type=31,after-ms=0,every-ms=5000,station=1", true, ""},
        {"ioa=5", false, "changes=N is needed"},
        {"ioa=5,changes=0", false, "changes '0'"},
        {"ioa=5,changes=3,type=13", false, "30, 31 or 36"},
        {"ioa=5,changes=3,type=36,per-asdu=20", false, "at most 16"},
        {"ioa=5,changes=3,rate=-1", false, "rate '-1'"},
        {"ioa=5,changes=3,colour=red", false, "unknown setting 'colour'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        BurstConfig b;
        std::string error;
        EXPECT_EQ(BurstOptions::parse(c.arg, b, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    BurstConfig b;
    std::string error;
    ASSERT_TRUE(BurstOptions::parse("ioa=7,changes=1000,rate=1000,per-asdu=4,type=31,station=1", b, error));
    EXPECT_EQ(b.ioa, 7u);
    EXPECT_EQ(b.changes, 1000u);
    EXPECT_EQ(b.ratePerSecond, 1000.0);
    EXPECT_EQ(b.perAsdu, 4);
    EXPECT_EQ(b.type, 31);
    EXPECT_EQ(b.station, 1);
}

TEST(SimBurst, APacedBurstRecordsEachChangeWithItsOwnTime) {
    SimServer sim;
    StationConfig c;
    std::string error;
    const int st = sim.addStation(c, &error);
    ASSERT_GE(st, 0) << error;
    ASSERT_TRUE(sim.start());
    BurstConfig b;
    b.ioa = 5;
    b.changes = 5;
    b.ratePerSecond = 50;  // a trip and a reclose 20 ms apart, and on
    b.perAsdu = 2;
    EventBurst burst(sim, b, true);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(burst.runOnce(stop));
    ASSERT_TRUE(burst.runOnce(stop));  // a second run goes on counting
    const std::vector<EventBurst::Change>& sent = burst.sent();
    ASSERT_EQ(sent.size(), 10u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].index, i);
        EXPECT_EQ(sent[i].ioa, 5u);
        EXPECT_EQ(sent[i].value, (i + 1) % 2);  // 1, 0, 1, ...
        if (i % 5 != 0) {
            EXPECT_EQ(sent[i].timeTagMs - sent[i - 1].timeTagMs, 20) << i;
        }
    }
    sim.stop();
}
