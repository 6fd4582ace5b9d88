// The outstation simulator against a tiny raw-socket master on 127.0.0.1.
#include "Apci.h"
#include "SimServer.h"
#include "support/Hex.h"
#include "support/RawMaster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

SimPoint point(const char* name, uint8_t type, uint32_t ioa, double value, uint8_t quality = 0) {
    SimPoint p;
    p.name = name;
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    p.quality = quality;
    return p;
}

// A simulator with one station on a free port, its loop on a thread.
class SimulatorTest : public ::testing::Test {
protected:
    int addStation(StationConfig c) {
        std::string error;
        const int id = server.addStation(c, &error);
        EXPECT_GE(id, 0) << error;
        return id;
    }
    void startWith(StationConfig c) {
        station = addStation(std::move(c));
        ASSERT_TRUE(server.start());
    }
    // Connects and completes STARTDT.
    std::unique_ptr<RawMaster> connectStarted(int id) {
        auto m = std::make_unique<RawMaster>(server.port(id));
        EXPECT_TRUE(m->connected());
        m->send("68 04 07 00 00 00");
        EXPECT_EQ(m->next(), "68 04 0B 00 00 00");
        return m;
    }
    StationStats stats() { return server.stats(station); }

    SimServer server;
    int station = -1;
};

TEST_F(SimulatorTest, LinkControlIsAnsweredAndDataWaitsForStartDt) {
    StationConfig c;
    c.points = {point("flow", 13, 200, 1.0)};
    startWith(c);
    RawMaster m(server.port(station));
    ASSERT_TRUE(server.waitUntil([&] { return stats().connected; }, 2s));

    // A value set before STARTDT is held back.
    ASSERT_TRUE(server.setPoint(station, 200, 2.0));
    EXPECT_EQ(m.next(150ms), "");

    struct Case {
        const char* act;
        const char* con;
    };
    for (const Case& k : {Case{"68 04 43 00 00 00", "68 04 83 00 00 00"},  // TESTFR, also while stopped
                          Case{"68 04 07 00 00 00", "68 04 0B 00 00 00"}}) {
        SCOPED_TRACE(k.act);
        m.send(k.act);
        EXPECT_EQ(m.next(), k.con);
    }
    // Released by STARTDT: M_ME_NC_1, cause 3, CA 1, IOA 200, 2.0f, QDS 0.
    EXPECT_EQ(m.next(), "68 12 00 00 00 00 0D 01 03 00 01 00 C8 00 00 00 00 00 40 00");

    m.send("68 04 13 00 00 00");
    EXPECT_EQ(m.next(), "68 04 23 00 00 00");
    ASSERT_TRUE(server.setPoint(station, 200, 3.0));
    EXPECT_EQ(m.next(150ms), "");  // stopped again
    EXPECT_EQ(stats().uFramesIn, 3u);
    EXPECT_EQ(stats().uFramesOut, 3u);
}

TEST_F(SimulatorTest, GeneralInterrogationIsConfirmedAnsweredAndTerminated) {
    StationConfig c;
    c.commonAddress = 0x0102;
    // File order mixes the types; the answer packs per type and sends time-tagged points without time.
    c.points = {point("sp", 1, 100, 1.0), point("fl", 13, 200, 12.5), point("spt", 30, 300, 0.0, 0x80),
                point("sc", 11, 400, -2.0, 0x10)};
    startWith(c);
    auto m = connectStarted(station);

    // C_IC_NA_1, SQ 0 one object, cause 6, OA 0, CA 0x0102, IOA 0, QOI 20.
    m->sendI("64 01 06 00 02 01 00 00 00 14", 0);
    // Every reply carries N(R) = 1: the interrogation is acknowledged.
    EXPECT_EQ(m->next(), "68 0E 00 00 02 00 64 01 07 00 02 01 00 00 00 14");
    // M_SP_NA_1, 2 objects, cause 20: IOA 100 SIQ 01; IOA 300 SIQ 80 (invalid, off).
    EXPECT_EQ(m->next(), "68 12 02 00 02 00 01 02 14 00 02 01 64 00 00 01 2C 01 00 80");
    // M_ME_NC_1: IOA 200, 12.5f = 41 48 00 00, QDS 0.
    EXPECT_EQ(m->next(), "68 12 04 00 02 00 0D 01 14 00 02 01 C8 00 00 00 00 48 41 00");
    // M_ME_NB_1: IOA 400, -2 = FE FF, QDS 10 (blocked).
    EXPECT_EQ(m->next(), "68 10 06 00 02 00 0B 01 14 00 02 01 90 01 00 FE FF 10");
    EXPECT_EQ(m->next(), "68 0E 08 00 02 00 64 01 0A 00 02 01 00 00 00 14");
    EXPECT_EQ(m->next(150ms), "");

    const auto rec = server.received(station);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(toHex(rec[0].octets), "68 04 07 00 00 00");
    EXPECT_EQ(toHex(rec[1].octets), "68 0E 00 00 00 00 64 01 06 00 02 01 00 00 00 14");
    EXPECT_LE(rec[0].at, rec[1].at);
    EXPECT_EQ(stats().interrogations, 1u);
    EXPECT_EQ(stats().sequenceErrors, 0u);
}

TEST_F(SimulatorTest, InterrogationAnswerStaysWithinTheAsduLimit) {
    StationConfig c;
    for (uint32_t i = 0; i < 70; ++i) c.points.push_back(point("f", 13, 1000 + i, i));
    c.k = 100;  // the whole answer in one go
    startWith(c);
    auto m = connectStarted(station);
    m->sendI("64 01 06 00 01 00 00 00 00 14", 0);
    ASSERT_EQ(m->next().substr(18, 5), "64 01");
    // 6 + 30 * 8 = 246 octets is the most that fits 249: 30, 30, 10 objects.
    for (unsigned expect : {30u, 30u, 10u}) {
        const std::vector<uint8_t> f = hexBytes(m->next());
        ASSERT_GE(f.size(), 8u);
        EXPECT_EQ(f[7], expect);
        EXPECT_EQ(f.size(), 12 + 8 * expect);
        EXPECT_LE(f.size() - 6, 249u);
    }
    EXPECT_EQ(m->next().substr(18, 8), "64 01 0A");
}

TEST_F(SimulatorTest, UnsupportedCommandsAreAnsweredNegatively) {
    StationConfig c;
    c.points = {point("sp", 1, 100, 1.0)};
    startWith(c);
    auto m = connectStarted(station);
    struct Case {
        const char* name;
        const char* command;  // ASDU
        const char* reply;    // ASDU of the reply
    };
    const Case cases[] = {
        // The reply mirrors the command with P/N set and the cause of the problem.
        {"unknown type (reset process)", "69 01 06 00 01 00 00 00 00 01", "69 01 6C 00 01 00 00 00 00 01"},
        {"interrogation with cause 3", "64 01 03 00 01 00 00 00 00 14", "64 01 6D 00 01 00 00 00 00 14"},
        {"interrogation of CA 9", "64 01 06 00 09 00 00 00 00 14", "64 01 6E 00 09 00 00 00 00 14"},
        {"interrogation of IOA 5", "64 01 06 00 01 00 05 00 00 14", "64 01 6F 00 01 00 05 00 00 14"},
        {"group interrogation", "64 01 06 00 01 00 00 00 00 15", "64 01 47 00 01 00 00 00 00 15"},
        {"deactivation", "64 01 08 00 01 00 00 00 00 14", "64 01 49 00 01 00 00 00 00 14"},
        {"read of an unknown IOA", "66 01 05 00 01 00 65 00 00", "66 01 6F 00 01 00 65 00 00"},
        // Answered positively: a read returns the point with cause 5.
        {"read", "66 01 05 00 01 00 64 00 00", "01 01 05 00 01 00 64 00 00 01"},
    };
    uint16_t ns = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        m->sendI(k.command, ns);
        const std::string got = m->next();
        ASSERT_GT(got.size(), 18u) << got;
        EXPECT_EQ(got.substr(18), k.reply);
        ++ns;
    }
    EXPECT_EQ(stats().asdusRejected, 7u);
}

TEST_F(SimulatorTest, SequenceNumbersAreCheckedAndAcknowledged) {
    StationConfig c;
    c.w = 8;
    c.t2Ms = 60;
    startWith(c);
    auto m = connectStarted(station);
    // ASDUs too short for a command draw no answer, so only S-frames acknowledge them.
    // All eight in one send: frames arriving more than t2 apart would be acknowledged by t2 first.
    std::vector<uint8_t> eight;
    for (int i = 0; i < 8; ++i) {
        for (uint8_t b : m->iFrame("0D 01 03 00 01 00", 0)) eight.push_back(b);
    }
    m->sendBytes(eight);
    EXPECT_EQ(m->next(), "68 04 01 00 10 00");  // w = 8 reached: N(R) 8
    m->sendI("0D 01 03 00 01 00", 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(m->next(), "68 04 01 00 12 00");  // t2: N(R) 9
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
    EXPECT_EQ(stats().sequenceErrors, 0u);

    m->setNs(20);  // skips 9..19
    std::vector<uint8_t> burst = m->iFrame("0D 01 03 00 01 00", 0);
    m->setNs(21);
    for (uint8_t b : m->iFrame("0D 01 03 00 01 00", 0)) burst.push_back(b);
    // S-frame acknowledging 3 I-frames that were never sent.
    for (uint8_t b : {0x68, 0x04, 0x01, 0x00, 0x06, 0x00}) burst.push_back(b);
    m->sendBytes(burst);
    EXPECT_EQ(m->next(), "68 04 01 00 2C 00");  // followed the master: N(R) 22
    const StationStats s = stats();
    EXPECT_EQ(s.sequenceErrors, 1u);
    EXPECT_EQ(s.badAcks, 1u);
    EXPECT_EQ(s.iFramesIn, 11u);
    EXPECT_EQ(s.malformedAsdus, 11u);
}

struct WindowCase {
    const char* name;
    bool honourK;
    unsigned beforeAck;  // I-frames that arrive before the master acknowledges anything
};

class SimulatorWindowTest : public SimulatorTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SimulatorWindowTest, BlasterStreamsNumberedFramesWithinTheWindow) {
    StationConfig c;
    c.stream.objects = 20 * 30;
    c.stream.ioaFirst = 10;
    c.stream.ioaCount = 45;
    c.stream.honourK = GetParam().honourK;
    startWith(c);
    auto m = connectStarted(station);

    std::vector<std::vector<uint8_t>> frames;
    for (unsigned i = 0; i < GetParam().beforeAck; ++i) frames.push_back(hexBytes(m->next()));
    EXPECT_EQ(m->next(150ms), "");
    if (GetParam().honourK) {
        EXPECT_EQ(stats().kStalls, 1u);
        EXPECT_GE(stats().longestKStall, 100ms);
        m->send("68 04 01 00 10 00");  // S-frame, N(R) 8: eight more may go
        for (int i = 0; i < 8; ++i) frames.push_back(hexBytes(m->next()));
        EXPECT_EQ(m->next(100ms), "");
    }
    ASSERT_EQ(frames.size(), 20u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(frames[i].size(), 252u);
        EXPECT_EQ(Apci::seq(&frames[i][2]), i);  // N(S) counts up from 0
        EXPECT_EQ(frames[i][1], 250);            // 4 + 246 ASDU octets
    }
    // First frame: type 13, 30 objects, cause 3, CA 1; object 0 is IOA 10 with 1.0f.
    EXPECT_EQ(toHex(std::vector<uint8_t>(frames[0].begin() + 6, frames[0].begin() + 20)),
              "0D 1E 03 00 01 00 0A 00 00 00 00 80 3F 00");
    // Last object (599) goes to IOA 10 + 599 % 45 = 24, value 600.0f = 00 00 16 44.
    EXPECT_EQ(toHex(std::vector<uint8_t>(frames[19].end() - 8, frames[19].end())), "18 00 00 00 00 16 44 00");
    EXPECT_EQ(c.stream.lastValue(24), 600.0f);
    EXPECT_TRUE(server.waitUntil([&] { return stats().streamDone; }, 1s));
    EXPECT_EQ(stats().streamObjectsSent, 600u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SimulatorWindowTest,
                         ::testing::Values(WindowCase{"B_honours_k", true, 12}, WindowCase{"A_ignores_k", false, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorTest, PacedStreamKeepsItsRateAndRecordsSendTimes) {
    StationConfig c;
    c.stream.objects = 1000;
    c.stream.perAsdu = 1;
    c.stream.ioaFirst = 77;
    c.stream.ratePerSecond = 10000.0;  // about 100 ms for the lot
    c.stream.recordSendTimes = true;
    startWith(c);
    const auto begin = std::chrono::steady_clock::now();
    auto m = connectStarted(station);
    std::string last;
    for (uint16_t n = 1; n <= 1000; ++n) {
        last = m->next();
        ASSERT_EQ(last.size(), 20u * 3 - 1) << n;  // one short float: 6 + 6 + 8 octets
        if (n % 8 == 0) {
            const auto ack = Apci::sFrame(n);
            m->sendBytes({ack.begin(), ack.end()});
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // N(S) 999 = CE 07; IOA 77; value 1000.0f = 00 00 7A 44.
    EXPECT_EQ(last, "68 12 CE 07 00 00 0D 01 03 00 01 00 4D 00 00 00 00 7A 44 00");
    EXPECT_GE(elapsed, 90ms);
    // The last acknowledgement was just written; let the station read it.
    EXPECT_TRUE(server.waitUntil([&] { return stats().acksIn == 125u; }, 1s));
    const StationStats s = stats();
    EXPECT_TRUE(s.streamDone);
    EXPECT_EQ(s.streamObjectsSent, 1000u);
    EXPECT_EQ(s.sequenceErrors + s.badAcks, 0u);
    EXPECT_EQ(s.acksIn, 125u);
    const auto times = server.sendTimes(station);
    ASSERT_EQ(times.size(), 1000u);
    for (std::size_t i = 1; i < times.size(); ++i) ASSERT_LE(times[i - 1], times[i]) << i;
    // Object i is due i / rate after the stream started (the station's own
    // moment, at STARTDT act) and is never written before; a late write may
    // be followed by the objects that fell due meanwhile, so the gaps between
    // send times are not checked.
    EXPECT_GT(s.streamStartedAt, begin);
    for (std::size_t i = 0; i < times.size(); ++i)
        ASSERT_GE(times[i], s.streamStartedAt + std::chrono::microseconds(100 * i)) << i;
}

TEST_F(SimulatorTest, OneShotFaultsFollowStartDt) {
    struct Case {
        Fault fault;
        const char* octets;  // what follows STARTDT con
        const char* end;     // how the connection ends ("TIMEOUT": it stays open)
    };
    const Case cases[] = {
        {Fault::ShortApdu, "68 02 01 00", "TIMEOUT"},
        {Fault::UnknownUFrame, "68 04 03 00 00 00", "TIMEOUT"},
        // Half of 68 0E 00 00 00 00 0D 01 03 00 01 00 64 00 00 ...
        {Fault::CloseMidApdu, "68 0E 00 00 00 00 0D 01", "EOF"},
        {Fault::ResetMidApdu, "", "RESET"},  // unread octets may die with the reset
    };
    ASSERT_TRUE(server.start());
    for (const Case& k : cases) {
        SCOPED_TRACE(faultName(k.fault));
        StationConfig c;
        c.points = {point("sp", 1, 100, 1.0)};
        c.fault = k.fault;
        const int id = addStation(c);
        RawMaster m(server.port(id));
        m.send("68 04 07 00 00 00");
        std::string how;
        const std::vector<uint8_t> got = m.drain(300ms, &how);
        EXPECT_EQ(how, k.end);
        const std::string expected = std::string("68 04 0B 00 00 00") + (*k.octets ? " " : "") + k.octets;
        if (how == "RESET")
            EXPECT_EQ(toHex(got).substr(0, std::min<std::size_t>(got.size() * 3, expected.size())),
                      expected.substr(0, std::min<std::size_t>(got.size() * 3, expected.size())));
        else
            EXPECT_EQ(toHex(got), expected);
    }
}

TEST_F(SimulatorTest, LastingFaults) {
    StationConfig c;
    c.points = {point("sp", 1, 100, 1.0)};
    c.fault = Fault::Silence;
    c.trickleMs = 2;
    startWith(c);
    {
        RawMaster m(server.port(station));
        m.send("68 04 07 00 00 00");
        EXPECT_EQ(m.next(200ms), "");  // not even STARTDT con
        ASSERT_TRUE(server.waitUntil([&] { return server.received(station).size() == 1; }, 1s));
    }
    ASSERT_TRUE(server.setFault(station, Fault::WrongCommonAddress));
    {
        auto m = connectStarted(station);
        m->sendI("64 01 06 00 01 00 00 00 00 14", 0);
        EXPECT_EQ(m->next(), "68 0E 00 00 02 00 64 01 07 00 02 00 00 00 00 14");
        EXPECT_EQ(m->next(), "68 0E 02 00 02 00 01 01 14 00 02 00 64 00 00 01");
    }
    ASSERT_TRUE(server.setFault(station, Fault::Garbage));  // one-shot, no connection: nothing
    ASSERT_TRUE(server.setFault(station, Fault::SplitApdu));
    {
        auto m = connectStarted(station);  // frames still arrive whole, just in pieces
        ASSERT_TRUE(server.setPoint(station, 100, 0.0));
        EXPECT_EQ(m->next(), "68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 00");
        ASSERT_TRUE(server.setFault(station, Fault::Garbage));
        const std::vector<uint8_t> junk = m->drain(200ms);
        EXPECT_EQ(junk.size(), 64u);
        for (uint8_t b : junk) EXPECT_NE(b, 0x68);
    }
    ASSERT_TRUE(server.setFault(station, Fault::Trickle));  // trickleMs 2: one octet per 2 ms
    {
        RawMaster m(server.port(station));
        const auto begin = std::chrono::steady_clock::now();
        m.send("68 04 07 00 00 00");
        EXPECT_EQ(m.next(), "68 04 0B 00 00 00");
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 10ms);  // octets 2..6 each wait 2 ms
    }
    ASSERT_TRUE(server.setFault(station, Fault::StopReading));
    const uint64_t octetsBefore = stats().octetsIn;
    const uint64_t connectionsBefore = stats().connections;
    {
        RawMaster m(server.port(station));
        ASSERT_TRUE(server.waitUntil([&] { return stats().connections == connectionsBefore + 1; }, 2s));
        // The station reads nothing, so the master's writes stop once the socket buffers are full.
        std::vector<uint8_t> block(64 * 1024, 0);
        std::size_t sent = 0;
        ssize_t n;
        while (sent < (64u << 20) && (n = ::send(m.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
            sent += static_cast<std::size_t>(n);
        EXPECT_LT(sent, 64u << 20);
        EXPECT_EQ(stats().octetsIn, octetsBefore);
    }
    // The master's FIN waits behind its unsent octets, so only the station can end this one.
    ASSERT_TRUE(server.dropConnection(station, true));
    // The master's garbage is a framing error: recorded, counted, connection closed.
    ASSERT_TRUE(server.setFault(station, Fault::None));
    {
        RawMaster m(server.port(station));
        m.send("68 04 07 00 00 00 FF 01 02");
        EXPECT_EQ(m.next(), "68 04 0B 00 00 00");
        EXPECT_EQ(m.next(), "EOF");
        EXPECT_EQ(stats().protocolErrors, 1u);
        EXPECT_EQ(toHex(server.received(station).back().octets), "FF 01 02");
    }
}

TEST_F(SimulatorTest, OneLoopServesManyStations) {
    constexpr int N = 100;
    for (int i = 0; i < N; ++i) {
        StationConfig c;
        c.commonAddress = static_cast<uint16_t>(1 + i);
        c.points = {point("sc", 11, 7, i)};
        ASSERT_EQ(addStation(c), i);
    }
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<RawMaster>> masters;
    for (int i = 0; i < N; ++i) {
        masters.push_back(std::make_unique<RawMaster>(server.port(i)));
        masters.back()->send("68 04 07 00 00 00");
        masters.back()->sendI("64 01 06 00 FF FF 00 00 00 14", 0);  // broadcast address
    }
    for (int i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        RawMaster& m = *masters[i];
        EXPECT_EQ(m.next(), "68 04 0B 00 00 00");
        const std::string ca = toHex({static_cast<uint8_t>(1 + i), 0});
        EXPECT_EQ(m.next(), "68 0E 00 00 02 00 64 01 07 00 " + ca + " 00 00 00 14");
        EXPECT_EQ(m.next(), "68 10 02 00 02 00 0B 01 14 00 " + ca + " 07 00 00 " + toHex({static_cast<uint8_t>(i), 0}) + " 00");
        EXPECT_EQ(m.next(), "68 0E 04 00 02 00 64 01 0A 00 " + ca + " 00 00 00 14");
    }
}

TEST_F(SimulatorTest, ChangingPointsGoOutSpontaneously) {
    StationConfig c;
    c.changePeriodMs = 20;
    SimPoint p = point("ramp", 11, 5, 0.0);
    p.rate = 1000.0;  // per second: about 20 per period
    c.points = {p, point("still", 11, 6, 3.0)};
    startWith(c);
    auto m = connectStarted(station);
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> f = hexBytes(m->next(500ms));
        ASSERT_EQ(f.size(), 18u);
        // M_ME_NB_1, one object, cause 3, IOA 5 only.
        EXPECT_EQ(toHex(std::vector<uint8_t>(f.begin() + 6, f.begin() + 15)), "0B 01 03 00 01 00 05 00 00");
        EXPECT_GT(int16_t(f[15] | f[16] << 8), 0);
    }
}

}  // namespace
