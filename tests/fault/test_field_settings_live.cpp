// The opt-in field settings acting on the wire: connections with their real
// thread against simulated outstations set up as the settings describe.
// Protocol times are measured between the driver's own stamps (its log
// lines, or the send times it keeps), never against the test's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/LoopbackPorts.h"

using namespace fault;
using A = ClientHandlerTestAccess;

namespace {

constexpr uint32_t IOA = 700;

class FieldSettingsLive : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& h : handlers) h->stop();
        handlers.clear();
        sim.stop();
        if (HasFailure()) std::fprintf(stderr, "%s", log.important().c_str());
    }
    int addStation(StationConfig c) {
        std::string error;
        const int st = sim.addStation(c, &error);
        EXPECT_GE(st, 0) << error;
        return st;
    }
    // A connection to station `st` with `settings` (and the window and timers given) applied.
    ClientHandler& connect(int st, const std::string& name, std::shared_ptr<TagManager> tags,
                           const FieldSettings& settings, const std::string& host = "",
                           std::vector<uint8_t> linkValues = {12, 8, 30, 15, 10, 20}) {
        MasterInfo info;
        info.name = name;
        info.ipAddress = host.empty() ? "127.0.0.1" : host;
        info.byHost = !host.empty();
        info.port = st >= 0 ? sim.port(st) : refusedPortOfThisProgram;
        info.tagManager = std::move(tags);
        info.giInterval = 255;
        info.slaveAddress = 1;
        info.settings = settings;
        info.k = linkValues[0];
        info.w = linkValues[1];
        info.t0 = linkValues[2];
        info.t1 = linkValues[3];
        info.t2 = linkValues[4];
        info.t3 = linkValues[5];
        handlers.push_back(std::make_unique<ClientHandler>(std::move(info)));
        handlers.back()->start();
        return *handlers.back();
    }
    // The I-frames the station received, as ASDUs.
    std::vector<std::vector<uint8_t>> receivedAsdus(int st) const {
        std::vector<std::vector<uint8_t>> out;
        for (const ReceivedApdu& r : sim.received(st))
            if (r.octets.size() > 6 && (r.octets[2] & 0x01) == 0) out.emplace_back(r.octets.begin() + 6, r.octets.end());
        return out;
    }
    // The N(R) of every S-frame the station received.
    std::vector<unsigned> acknowledgements(int st) const {
        std::vector<unsigned> out;
        for (const ReceivedApdu& r : sim.received(st))
            if (r.octets.size() == 6 && (r.octets[2] & 0x03) == 0x01) out.push_back((r.octets[4] | r.octets[5] << 8) >> 1);
        return out;
    }

    LogCollector log;
    SimServer sim;
    std::vector<std::unique_ptr<ClientHandler>> handlers;
};

FieldSettings applied(bool window, bool timers) {
    FieldSettings s;
    s.applyWindow = window;
    s.applyTimers = timers;
    return s;
}

StationConfig stationWith(std::vector<SimPoint> points) {
    StationConfig c;
    c.points = std::move(points);
    return c;
}

// t1 = 3 s: an outstation that never confirms STARTDT act is closed 3 s after it.
TEST_F(FieldSettingsLive, AppliedT1ClosesThreeSecondsAfterTheUnacknowledgedFrame) {
    StationConfig c;
    c.fault = Fault::Silence;
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    connect(st, "T1", tagsFor({IOA}), applied(false, true), "", {12, 8, 30, 3, 2, 20});
    ASSERT_TRUE(waitFor([&] { return log.count("[T1] T1 expired") >= 1; }, 20s));
    const auto sent = log.stamps("[T1] TX frame: 68 04 07 00 00 00");
    const auto expired = log.stamps("[T1] T1 expired");
    ASSERT_FALSE(sent.empty());
    const auto after = expired.front() - sent.front();
    EXPECT_GE(after, 3s);
    EXPECT_LT(after, 15s) << "the file's t1, not the default 15 s";
}

// k = 3: of six interrogations queued at the start of data transfer, three
// go out and the rest wait for an acknowledgement that never comes.
TEST_F(FieldSettingsLive, AppliedKStopsAfterThreeUnacknowledgedIFrames) {
    StationConfig c = stationWith({floatPoint(IOA, 1.5)});
    c.w = 32767;  // the station acknowledges nothing
    c.t2Ms = 3600000;
    c.silentInterrogation = true;
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    FieldSettings s = applied(true, false);
    for (uint8_t g = 1; g <= 5; ++g) s.groupInterrogations.push_back({g, 0});
    ClientHandler& h = connect(st, "K3", tagsFor({IOA}), s, "", {3, 2, 30, 15, 10, 20});
    ASSERT_TRUE(waitFor([&] { return receivedAsdus(st).size() >= 3; }, 10s));
    h.stop();
    // All six were queued in one pass that sends what the window allows.
    EXPECT_EQ(A::sendSeq(h), 3);
    EXPECT_EQ(A::txQueue(h).size(), 3u);
    EXPECT_EQ(receivedAsdus(st).size(), 3u);
}

// w = 2: every second received I-frame is acknowledged at once.
TEST_F(FieldSettingsLive, AppliedWAcknowledgesEverySecondFrame) {
    const int st = addStation(stationWith({floatPoint(IOA, 1.5)}));
    ASSERT_TRUE(sim.start());
    auto tags = tagsFor({IOA});
    connect(st, "W2", tags, applied(true, false), "", {12, 2, 30, 15, 10, 20});
    // The interrogation's three I-frames (con, values, term), then three more.
    ASSERT_TRUE(waitFor([&] { return sim.stats(st).iFramesOut >= 3 && tagHolds(*tags, IOA, 1.5); }, 10s));
    for (double v : {2.5, 3.5, 4.5}) ASSERT_TRUE(sim.setPoint(st, IOA, v));
    ASSERT_TRUE(waitFor([&] { return acknowledgements(st).size() >= 3; }, 10s));
    EXPECT_EQ(acknowledgements(st), (std::vector<unsigned>{2, 4, 6}));
}

// t3 = 2 s: TESTFR act after 2 s without a received frame.
TEST_F(FieldSettingsLive, AppliedT3SendsTestFrameAfterTwoIdleSeconds) {
    const int st = addStation(stationWith({floatPoint(IOA, 1.5)}));
    ASSERT_TRUE(sim.start());
    connect(st, "T3", tagsFor({IOA}), applied(false, true), "", {12, 8, 30, 15, 1, 2});
    ASSERT_TRUE(waitFor([&] { return log.count("[T3] T3 expired") >= 1; }, 20s));
    const auto received = log.stamps("[T3] RX frame:");
    const auto expired = log.stamps("[T3] T3 expired");
    ASSERT_FALSE(received.empty());
    // The last frame received before the TESTFR act.
    auto last = received.front();
    for (const auto& r : received)
        if (r <= expired.front()) last = r;
    EXPECT_GE(expired.front() - last, 2s);
    EXPECT_LT(expired.front() - last, 20s) << "the file's t3, not the default 20 s";
    EXPECT_TRUE(waitFor([&] { return sim.stats(st).uFramesIn >= 2; }, 5s)) << "STARTDT act and TESTFR act";
}

// The outstation's t3 (the simulator's side of <Timers Apply="1">): after
// 1 s without a frame from the driver it sends TESTFR act, which the driver confirms.
TEST_F(FieldSettingsLive, OutstationT3IsConfirmed) {
    StationConfig c = stationWith({floatPoint(IOA, 1.5)});
    c.t3Ms = 1000;
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    connect(st, "ST3", tagsFor({IOA}), FieldSettings{});
    ASSERT_TRUE(waitFor([&] { return log.count("[ST3] TESTFR Activation received") >= 1; }, 10s));
    EXPECT_TRUE(waitFor(
        [&] {
            for (const ReceivedApdu& r : sim.received(st))
                if (r.octets.size() == 6 && r.octets[2] == 0x83) return true;
            return false;
        },
        5s));
}

// <Host>: an IPv6 loopback station and one reached by the name localhost.
TEST_F(FieldSettingsLive, HostLiteralAndNameDeliverValues) {
    for (const char* host : {"::1", "localhost"}) {
        SCOPED_TRACE(host);
        StationConfig c = stationWith({floatPoint(IOA, 2.25)});
        c.bindAddress = host;
        const int st = addStation(c);
        ASSERT_GE(st, 0);
        if (sim.stationCount() == 1) {
            ASSERT_TRUE(sim.start());
        }
        auto tags = tagsFor({IOA});
        connect(st, std::string("H") + host, tags, FieldSettings{}, host);
        EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 2.25); }, 10s));
    }
}

// A Host address that refuses: one line per attempt with the address and the reason.
TEST_F(FieldSettingsLive, HostNotConnectedIsOneLinePerAttempt) {
    connect(-1, "NONE", tagsFor({IOA}), FieldSettings{}, "::1");
    const std::string line = "ERROR [NONE] Host '::1' not connected: [::1]:" +
                             std::to_string(refusedPortOfThisProgram) + " Connection refused";
    ASSERT_TRUE(waitFor([&] { return log.count(line) >= 1; }, 10s)) << line;
    EXPECT_EQ(log.count("[NONE] Host"), log.count(line));
}

// The originator address is the second cause octet of every ASDU sent; 0 without the setting.
TEST_F(FieldSettingsLive, OriginatorAddressOnTheWire) {
    for (const int originator : {0, 7, 255}) {
        SCOPED_TRACE(originator);
        const int st = addStation(stationWith({floatPoint(IOA, 1.5)}));
        if (sim.stationCount() == 1) {
            ASSERT_TRUE(sim.start());
        }
        FieldSettings s;
        s.originatorAddress = static_cast<uint8_t>(originator);
        s.groupInterrogations.push_back({4, 0});
        connect(st, "ORG" + std::to_string(originator), tagsFor({IOA}), s);
        ASSERT_TRUE(waitFor([&] { return receivedAsdus(st).size() >= 2; }, 10s));
        for (const auto& asdu : receivedAsdus(st)) {
            ASSERT_GE(asdu.size(), 4u);
            EXPECT_EQ(asdu[3], originator);
        }
    }
}

// Group 2 at the start only, group 3 every 2 s (measured between the
// driver's stamps of its sends), beside the station interrogation; a group's
// answer (cause 20 + group) reaches its tag.
TEST_F(FieldSettingsLive, GroupInterrogationsAtTheirIntervals) {
    SimPoint member = floatPoint(IOA, 6.5);
    member.interrogationGroup = 3;
    const int st = addStation(stationWith({member}));
    ASSERT_TRUE(sim.start());
    FieldSettings s;
    s.groupInterrogations = {{2, 0}, {3, 2}};
    auto tags = tagsFor({IOA});
    connect(st, "GRP", tags, s);
    ASSERT_TRUE(waitFor([&] { return log.count("[GRP] Group 3 interrogation") >= 3; }, 20s));
    const auto group3 = log.stamps("[GRP] Group 3 interrogation");
    for (std::size_t i = 1; i < group3.size(); ++i) EXPECT_GE(group3[i] - group3[i - 1], 2s);
    EXPECT_EQ(log.count("[GRP] Group 2 interrogation"), 1);
    std::vector<uint8_t> qualifiers;
    for (const auto& asdu : receivedAsdus(st))
        if (asdu[0] == 100) qualifiers.push_back(asdu.back());
    ASSERT_GE(qualifiers.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(qualifiers.begin(), qualifiers.begin() + 4),
              (std::vector<uint8_t>{20, 22, 23, 23}));
    const auto tag = tags->getTagByIOA(IOA);
    EXPECT_TRUE(waitFor([&] { return tag->cot.load() == 23 && tagHolds(*tags, IOA, 6.5); }, 10s));
}

// 16384 is 0.5 on the standard's scale, a little more on the driver's own.
TEST_F(FieldSettingsLive, NormalizedScale) {
    const struct {
        bool standard;
        double value;
    } cases[] = {{true, 0.5}, {false, static_cast<double>(16384 / 32767.7f)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        SimPoint p = floatPoint(IOA, 0.5);
        p.type = 9;  // sent as 0.5 * 32768 = 16384
        const int st = addStation(stationWith({p}));
        if (sim.stationCount() == 1) {
            ASSERT_TRUE(sim.start());
        }
        FieldSettings s;
        s.normalizedScale32768 = c.standard;
        auto tags = tagsFor({IOA});
        connect(st, c.standard ? "NS1" : "NS0", tags, s);
        EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, c.value); }, 10s)) << tags->getTagByIOA(IOA)->value.load();
    }
}

// A type 30 answer with cause 20 reaches its tag with accept; without, it is dropped with the ERROR line.
TEST_F(FieldSettingsLive, TimeTaggedInterrogationAnswers) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        SimPoint p = floatPoint(IOA, 1);
        p.type = 30;
        StationConfig c = stationWith({p});
        c.interrogationTimeTags = true;
        const int st = addStation(c);
        if (sim.stationCount() == 1) {
            ASSERT_TRUE(sim.start());
        }
        FieldSettings s;
        s.acceptInterrogationTimeTags = accept;
        auto tags = tagsFor({IOA});
        const std::string name = accept ? "ACC" : "DROP";
        connect(st, name, tags, s);
        const auto tag = tags->getTagByIOA(IOA);
        if (accept) {
            EXPECT_TRUE(waitFor([&] { return tag->cot.load() == 20 && tagHolds(*tags, IOA, 1); }, 10s));
        } else {
            ASSERT_TRUE(waitFor([&] { return log.count("Wrong COT : 20 for Type ID: 30") >= 1; }, 10s));
            EXPECT_EQ(tag->timestamp.load(), 0) << "never updated";
        }
    }
}

// A UTC time tag reads right in a zone with summer time, and a local one
// with the summer-time bit with TimeBase Local.
TEST_F(FieldSettingsLive, TimeBaseOfReceivedTimeTags) {
    const char* const oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2026-07-01 12:00:00.250 UTC, 14:00 summer time in Berlin.
    const int64_t expectedMs = 1782907200250;
    const struct {
        TimeBase base;
        uint8_t hour;  // with the SU bit
        const char* name;
    } cases[] = {{TimeBase::Utc, 12, "UTC"}, {TimeBase::Local, 0x80 | 14, "LOC"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int st = addStation(stationWith({floatPoint(IOA, 1)}));
        if (sim.stationCount() == 1) {
            ASSERT_TRUE(sim.start());
        }
        FieldSettings s;
        s.timeBase = c.base;
        auto tags = tagsFor({IOA});
        connect(st, c.name, tags, s);
        ASSERT_TRUE(waitFor([&] { return sim.stats(st).started && tagHolds(*tags, IOA, 1); }, 10s));
        // M_ME_TF_1, spontaneous, 8.5 with the time tag.
        ASSERT_TRUE(sim.sendAsdu(st, {36, 1, 3, 0, 1, 0, IOA & 0xFF, IOA >> 8, 0, 0x00, 0x00, 0x08, 0x41, 0x00,
                                      0xFA, 0x00, 0x00, c.hour, 1, 7, 26}));
        const auto tag = tags->getTagByIOA(IOA);
        EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 8.5); }, 10s));
        EXPECT_EQ(tag->timestamp.load(), expectedMs);
    }
    // The zone goes back once no thread reads it.
    for (auto& h : handlers) h->stop();
    sim.stop();
    if (oldTz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace

namespace {

// T0 = 1 s: a connection attempt the outstation's host never completes (its
// accept queue is full, so the SYN goes unanswered) ends with one line; with
// Host the line names the address and the reason.
TEST_F(FieldSettingsLive, AppliedT0EndsAnAttemptThatNeverCompletes) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned port = ntohs(address.sin_port);
    // Connections nobody accepts fill the queue (one completes, later ones wait).
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(f);
    }
    const struct {
        const char* name;
        const char* host;
        std::string line;
    } cases[] = {
        {"T0", "", "ERROR [T0] Connecting to 127.0.0.1:" + std::to_string(port) + " timed out (T0 = 1 s)"},
        {"T0H", "127.0.0.1",
         "ERROR [T0H] Host '127.0.0.1' not connected: 127.0.0.1:" + std::to_string(port) + " timed out (T0 = 1 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MasterInfo info;
        info.name = c.name;
        info.ipAddress = "127.0.0.1";
        info.byHost = *c.host != '\0';
        info.port = port;
        info.tagManager = tagsFor({IOA});
        info.settings = applied(false, true);
        info.t0 = 1;
        handlers.push_back(std::make_unique<ClientHandler>(std::move(info)));
        handlers.back()->start();
        EXPECT_TRUE(waitFor([&] { return log.count(c.line) >= 1; }, 10s)) << c.line;
    }
    for (auto& h : handlers) h->stop();
    for (int f : fillers) close(f);
    close(listener);
}

}  // namespace
