// Hot standby through the plug-in as a host uses it (dlopen, iec104_set_standby), against
// simulated outstations on 127.0.0.1: in standby the connections are up and supervised but
// stopped; made active they start data transfer and interrogate; back in standby they stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

using namespace std::chrono_literals;
constexpr uint8_t NT = 0x40;
constexpr std::chrono::seconds DEADLINE{10};
// TESTFR act follows t3 (1 s here) of silence on the link; a liveness bound only.
constexpr std::chrono::seconds SUPERVISION_DEADLINE{20};

SimPoint point(uint8_t type, uint32_t ioa, double value) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    return p;
}

// What the driver sent a station, by kind.
struct Received {
    int startDt = 0, stopDt = 0, testFr = 0, iFrames = 0, interrogations = 0;
    std::vector<char> order;  // 'S' STARTDT act, 'P' STOPDT act, 'G' interrogation, 'I' other I-frame
};
Received received(const SimServer& sim, int station) {
    Received r;
    for (const ReceivedApdu& a : sim.received(station)) {
        const auto& o = a.octets;
        if (o.size() < 6) continue;
        if (o[2] == 0x07) ++r.startDt, r.order.push_back('S');
        if (o[2] == 0x13) ++r.stopDt, r.order.push_back('P');
        if (o[2] == 0x43) ++r.testFr;
        if ((o[2] & 1) == 0) {
            ++r.iFrames;
            const bool gi = o.size() == 16 && o[6] == 0x64;
            r.interrogations += gi;
            r.order.push_back(gi ? 'G' : 'I');
        }
    }
    return r;
}

class Standby : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        setStandby = reinterpret_cast<int (*)(int)>(host.symbol("iec104_set_standby"));
        standby = reinterpret_cast<int (*)()>(host.symbol("iec104_standby"));
        ASSERT_NE(setStandby, nullptr);
        ASSERT_NE(standby, nullptr);
        out.emplace(1);
        err.emplace(2);
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        driver = nullptr;
        // The state belongs to the process: the next test starts active.
        if (setStandby) setStandby(0);
        sim.stop();
        out.reset();
        err.reset();
    }
    int addStation(uint16_t ca, std::vector<SimPoint> points) {
        StationConfig c;
        c.commonAddress = ca;
        c.points = std::move(points);
        std::string error;
        const int st = sim.addStation(c, &error);
        EXPECT_GE(st, 0) << error;
        return st;
    }
    bool waitFor(int index, double value, uint8_t quality, std::chrono::milliseconds limit = DEADLINE) {
        return SimServer::waitUntil(
            [&] {
                ExternTagData d{};
                return driver->readTag(index, &d) == 0 && d.value == value && d.quality == quality;
            },
            limit);
    }

    PluginHost host;
    SimServer sim;
    std::optional<CaptureFd> out, err;
    IDDriver* driver = nullptr;
    int (*setStandby)(int) = nullptr;
    int (*standby)() = nullptr;
};

TEST_F(Standby, ConnectionsStayStoppedAndSupervisedUntilActiveThenStopAgain) {
    const int a = addStation(1, {point(13, 100, 1.5), point(1, 1001, 0)});
    const int b = addStation(2, {point(13, 100, 2.5)});
    ASSERT_TRUE(sim.start());
    std::string xml = configXml({{1, "A", "127.0.0.1", sim.port(a), 1, 0}, {2, "B", "127.0.0.1", sim.port(b), 2, 0}},
                                {{"A100", "FI", 1, 100}, {"B100", "FI", 2, 100}});
    xml.replace(xml.find("  </Tags>"), 0,
                "    <Tag Name=\"breaker\" Type=\"DO\" masterId=\"1\" IOA=\"1001\" Command=\"C_SC_NA_1\"/>\n");
    // TESTFR after 1 s of silence, so that the supervision of a stopped link shows soon.
    const std::string timers = "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>";
    for (auto at = xml.find(timers); at != std::string::npos; at = xml.find(timers))
        xml.replace(at, timers.size(), "<Timers Apply=\"1\"><T0>30</T0><T1>15</T1><T2>10</T2><T3>1</T3></Timers>");
    TempFile cfg(xml);

    EXPECT_EQ(setStandby(2), -1);
    ASSERT_EQ(setStandby(1), 0);
    EXPECT_EQ(standby(), 1);
    ASSERT_TRUE(driver->start(cfg.path()));
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(a).connected && sim.stats(b).connected; }, DEADLINE));
    EXPECT_FALSE(driver->writeTag(2, 1.0));

    // Supervised while stopped: TESTFR on each link, and nothing else.
    ASSERT_TRUE(SimServer::waitUntil(
        [&] { return received(sim, a).testFr > 0 && received(sim, b).testFr > 0; }, SUPERVISION_DEADLINE));
    for (int st : {a, b}) {
        SCOPED_TRACE(st);
        const Received r = received(sim, st);
        EXPECT_EQ(r.startDt, 0);
        EXPECT_EQ(r.iFrames, 0);
        EXPECT_EQ(sim.stats(st).connections, 1u);
    }

    // Active: STARTDT, then the interrogation, on every connection; the values arrive.
    ASSERT_EQ(setStandby(0), 0);
    EXPECT_EQ(standby(), 0);
    ASSERT_TRUE(waitFor(0, 1.5, 0));
    ASSERT_TRUE(waitFor(1, 2.5, 0));
    for (int st : {a, b}) {
        SCOPED_TRACE(st);
        EXPECT_EQ(received(sim, st).order, (std::vector<char>{'S', 'G'}));
    }
    EXPECT_TRUE(driver->writeTag(2, 1.0));
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(a).commandsExecuted == 1; }, DEADLINE));

    // Back in standby: STOPDT, the values are marked not topical; active again: a fresh interrogation.
    ASSERT_EQ(setStandby(1), 0);
    ASSERT_TRUE(waitFor(0, 1.5, NT));
    ASSERT_TRUE(waitFor(1, 2.5, NT));
    EXPECT_TRUE(SimServer::waitUntil([&] { return !sim.stats(a).started && !sim.stats(b).started; }, DEADLINE));
    ASSERT_TRUE(sim.setPoint(b, 100, 3.5, std::nullopt, false));
    ASSERT_EQ(setStandby(0), 0);
    ASSERT_TRUE(waitFor(0, 1.5, 0));
    ASSERT_TRUE(waitFor(1, 3.5, 0));
    EXPECT_EQ(received(sim, b).order, (std::vector<char>{'S', 'G', 'P', 'S', 'G'}));
    EXPECT_EQ(sim.stats(a).connections, 1u);
    EXPECT_EQ(sim.stats(b).connections, 1u);

    host.destroy(driver);
    driver = nullptr;
    const std::string lines = out->text();
    const std::string errors = err->text();
    EXPECT_NE(errors.find("Write Tag Fail: breaker value 1: the driver is in standby, commands go through the "
                          "active host"),
              std::string::npos)
        << errors;
    for (const char* line : {"[A] Standby: data transfer stays stopped", "[A] Active: starting data transfer",
                             "[B] Standby: stopping data transfer"})
        EXPECT_NE(lines.find(line), std::string::npos) << line;
}

}  // namespace
