// What the host reads around the life of a link, through the plug-in loaded
// with dlopen, against simulated outstations on 127.0.0.1: how often the
// driver interrogates, and how a lost link shows in the tags.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

constexpr std::chrono::seconds DEADLINE{5};
// The driver waits 5 s before it connects again.
constexpr std::chrono::seconds RECONNECT_DEADLINE{12};
constexpr uint8_t NT = 0x40;

SimPoint point(uint8_t type, uint32_t ioa, double value, uint8_t quality = 0) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    p.quality = quality;
    return p;
}

// Interrogation commands (type 100, cause 6) the station has received.
int interrogationsReceived(const SimServer& sim, int station) {
    int n = 0;
    for (const ReceivedApdu& apdu : sim.received(station))
        if (apdu.octets.size() == 16 && apdu.octets[6] == 0x64 && apdu.octets[8] == 0x06) ++n;
    return n;
}

class LinkValues : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        // The driver's lines are not checked here; keep them off the test's output.
        out.emplace(1);
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        driver = nullptr;
        sim.stop();
        out.reset();
    }

    int addStation(uint16_t commonAddress, std::vector<SimPoint> points) {
        StationConfig c;
        c.commonAddress = commonAddress;
        c.points = std::move(points);
        std::string error;
        const int st = sim.addStation(c, &error);
        EXPECT_GE(st, 0) << error;
        return st;
    }

    std::optional<ExternTagData> read(int index) {
        ExternTagData d{};
        if (driver->readTag(index, &d) != 0) return std::nullopt;
        return d;
    }
    bool waitFor(int index, double value, uint8_t quality, std::chrono::milliseconds limit = DEADLINE) {
        return SimServer::waitUntil(
            [&] {
                auto d = read(index);
                return d && d->value == value && d->quality == quality;
            },
            limit);
    }

    PluginHost host;
    SimServer sim;
    std::optional<CaptureFd> out;
    IDDriver* driver = nullptr;
};

// GiInterval 0, and 256 which is stored as 0: one interrogation when data
// transfer starts on each connection, none periodically.
TEST_F(LinkValues, IntervalZeroInterrogatesOncePerConnection) {
    const int a = addStation(1, {point(13, 100, 1.5)});
    const int b = addStation(2, {point(13, 100, 2.5)});
    ASSERT_TRUE(sim.start());
    TempFile cfg(configXml({{1, "A", "127.0.0.1", sim.port(a), 1, 0}, {2, "B", "127.0.0.1", sim.port(b), 2, 256}},
                           {{"A100", "FI", 1, 100}, {"B100", "FI", 2, 100}}));
    ASSERT_TRUE(driver->start(cfg.path()));
    ASSERT_TRUE(waitFor(0, 1.5, 0));
    ASSERT_TRUE(waitFor(1, 2.5, 0));

    // A new connection of A: its own one interrogation. B runs on meanwhile.
    ASSERT_TRUE(sim.setPoint(a, 100, 3.5, std::nullopt, false));
    ASSERT_TRUE(sim.dropConnection(a));
    ASSERT_TRUE(waitFor(0, 3.5, 0, RECONNECT_DEADLINE)) << "no interrogation on the new connection";
    std::this_thread::sleep_for(std::chrono::seconds(1));

    EXPECT_EQ(interrogationsReceived(sim, a), 2);
    EXPECT_EQ(interrogationsReceived(sim, b), 1);
    EXPECT_EQ(sim.stats(a).connections, 2u);
    EXPECT_EQ(sim.stats(b).connections, 1u);
}

// A's tags (index 0, 1) and B's (index 2) after the interrogation at start.
class LostLink : public LinkValues {
protected:
    void startTwoStations(int giInterval) {
        a = addStation(1, {point(13, 100, 1.5), point(11, 101, -7, 0x10)});
        b = addStation(2, {point(13, 100, 2.5)});
        ASSERT_TRUE(sim.start());
        cfg.emplace(configXml({{1, "A", "127.0.0.1", sim.port(a), 1, giInterval},
                               {2, "B", "127.0.0.1", sim.port(b), 2, 255}},
                              {{"A100", "FI", 1, 100}, {"A101", "AIS", 1, 101}, {"B100", "FI", 2, 100}}));
        ASSERT_TRUE(driver->start(cfg->path()));
        ASSERT_TRUE(waitFor(0, 1.5, 0));
        ASSERT_TRUE(waitFor(1, -7, 0x10));
        ASSERT_TRUE(waitFor(2, 2.5, 0));
        for (int i = 0; i < 3; ++i) before.push_back(*read(i));
    }
    // Index i holds what it held after the interrogation, with `extra` quality bits.
    void expectAsBefore(int i, uint8_t extra) {
        SCOPED_TRACE("host index " + std::to_string(i));
        const auto d = read(i);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->value, before[i].value);
        EXPECT_EQ(d->quality, before[i].quality | extra);
        EXPECT_EQ(d->timestamp, before[i].timestamp);
    }
    bool waitForMark() {
        return SimServer::waitUntil([&] { return (read(0)->quality & NT) && (read(1)->quality & NT); },
                                    std::chrono::seconds(25));
    }
    // The interrogation on the new connection refreshes A's tags.
    void expectRefreshedAfterReconnect() {
        ASSERT_TRUE(sim.setPoint(a, 100, 4.5, std::nullopt, false));
        EXPECT_TRUE(waitFor(0, 4.5, 0, RECONNECT_DEADLINE));
        EXPECT_TRUE(waitFor(1, -7, 0x10));
        EXPECT_EQ(sim.stats(a).connections, 2u);
    }

    int a = -1, b = -1;
    std::optional<TempFile> cfg;
    std::vector<ExternTagData> before;
};

class LostLinkByPeer : public LostLink, public ::testing::WithParamInterface<bool> {};

TEST_P(LostLinkByPeer, MarksTheStationsTagsNotTopicalUntilTheInterrogation) {
    startTwoStations(255);
    ASSERT_TRUE(sim.dropConnection(a, GetParam()));
    ASSERT_TRUE(waitForMark()) << "no NT after the outstation closed the connection";
    expectAsBefore(0, NT);
    expectAsBefore(1, NT);
    expectAsBefore(2, 0);  // the other station's link is up
    expectRefreshedAfterReconnect();
}

INSTANTIATE_TEST_SUITE_P(Close, LostLinkByPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Reset" : "Orderly"; });

// The outstation stops answering: the next interrogation goes unacknowledged
// and t1 closes the connection 15 s later.
TEST_F(LostLink, T1CloseMarksTheStationsTagsNotTopical) {
    startTwoStations(1);
    ASSERT_TRUE(sim.setFault(a, Fault::Silence));
    ASSERT_TRUE(waitForMark()) << "no NT after t1";
    expectAsBefore(0, NT);
    expectAsBefore(1, NT);
    expectAsBefore(2, 0);
    ASSERT_TRUE(sim.setFault(a, Fault::None));
    expectRefreshedAfterReconnect();
}

TEST_F(LostLink, DriverStopIsNoLinkLoss) {
    startTwoStations(255);
    driver->stop();
    ASSERT_TRUE(SimServer::waitUntil([&] { return !sim.stats(a).connected && !sim.stats(b).connected; }, DEADLINE));
    for (int i = 0; i < 3; ++i) expectAsBefore(i, 0);
}

}  // namespace
