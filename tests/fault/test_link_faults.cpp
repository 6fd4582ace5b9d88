// One connection, with its real thread, against a simulated outstation on
// 127.0.0.1 that misbehaves on purpose: the connection must recover on its
// own, keep every tag right and never send the outstation a wrong number.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "support/ClientHandlerTestAccess.h"

namespace {

using namespace fault;

constexpr uint32_t IOA = 100;
constexpr auto RECONNECT_BOUND = 12s;  // a 5 s reconnect delay plus ample slack

class LinkFault : public ::testing::Test {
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
    ClientHandler& connect(int st, const std::string& name, std::shared_ptr<TagManager> tags) {
        handlers.push_back(connectionTo(name, sim.port(st), std::move(tags)));
        handlers.back()->start();
        return *handlers.back();
    }
    bool started(int st, uint64_t connections) {
        const StationStats s = sim.stats(st);
        return s.connections == connections && s.started;
    }
    // Nothing the master sent broke the outstation's framing or numbering.
    void expectCleanLink(int st) {
        const StationStats s = sim.stats(st);
        EXPECT_EQ(s.sequenceErrors, 0u);
        EXPECT_EQ(s.badAcks, 0u);
        EXPECT_EQ(s.protocolErrors, 0u);
    }

    LogCollector log;
    SimServer sim;
    std::vector<std::unique_ptr<ClientHandler>> handlers;
};

// A connection that dies in the middle of an APDU leaves half a frame
// behind; the next connection must start from a clean byte stream.
class CutMidApdu : public LinkFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(CutMidApdu, NextConnectionStartsCleanAndDeliversData) {
    StationConfig c;
    c.points = {floatPoint(IOA, 1.5)};
    c.fault = GetParam();
    c.faultConnections = 1;
    c.faultAfterMs = 200;  // after the interrogation
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    auto tags = tagsFor({IOA});
    connect(st, "CUT", tags);

    ASSERT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 1.5); }, 5s));
    ASSERT_TRUE(waitFor([&] { return sim.stats(st).connections == 2 && sim.stats(st).started; }, RECONNECT_BOUND))
        << "no new connection after the cut";
    ASSERT_TRUE(sim.setPoint(st, IOA, 2.5));
    EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 2.5); }, 5s));
    EXPECT_EQ(tags->getTagByIOA(IOA)->quality.load(), 0);
    EXPECT_EQ(sim.stats(st).connections, 2u);
    EXPECT_TRUE(waitFor([&] { return sim.stats(st).interrogations == 2; }, 5s))
        << "each connection is started and interrogated";
    expectCleanLink(st);
    EXPECT_EQ(log.count("Incomplet"), 0);
    EXPECT_EQ(log.count("Wrong U frame"), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CutMidApdu, ::testing::Values(Fault::ResetMidApdu, Fault::CloseMidApdu),
                         [](const auto& info) { return std::string(faultName(info.param)) == "reset-mid-apdu"
                                                           ? std::string("Reset")
                                                           : std::string("Close"); });

// APDUs that arrive in pieces (one octet every 2 ms, or 5 octets per write)
// are framed as a whole: every value arrives on the first connection.
class Pieces : public LinkFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(Pieces, EveryValueArrivesOnTheFirstConnection) {
    StationConfig c;
    for (uint32_t i = 0; i < 5; ++i) c.points.push_back(floatPoint(IOA + i, 10.0 + i));
    c.fault = GetParam();
    c.trickleMs = 2;
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    auto tags = tagsFor({IOA, IOA + 1, IOA + 2, IOA + 3, IOA + 4});
    connect(st, "PIECES", tags);

    EXPECT_TRUE(waitFor(
        [&] {
            for (uint32_t i = 0; i < 5; ++i)
                if (!tagHolds(*tags, IOA + i, 10.0 + i)) return false;
            return true;
        },
        10s));
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(sim.setPoint(st, IOA + 2, 100.0 + n));
        EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA + 2, 100.0 + n); }, 5s)) << n;
    }
    EXPECT_EQ(sim.stats(st).connections, 1u);
    expectCleanLink(st);
}

INSTANTIATE_TEST_SUITE_P(Faults, Pieces, ::testing::Values(Fault::Trickle, Fault::SplitApdu),
                         [](const auto& info) { return std::string(faultName(info.param)) == "trickle"
                                                           ? std::string("OneOctetEvery2ms")
                                                           : std::string("FiveOctetsPerWrite"); });

// A megabyte without a start octet is skipped octet by octet; the
// connection stays up and the next APDU after it is handled.
TEST_F(LinkFault, MegabyteOfGarbageIsSkippedOnTheSameConnection) {
    StationConfig c;
    c.points = {floatPoint(IOA, 1.0)};
    c.fault = Fault::Garbage;
    c.garbageOctets = 1 << 20;
    c.faultConnections = 1;
    c.faultAfterMs = 100;
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    auto tags = tagsFor({IOA});
    connect(st, "JUNK", tags);

    ASSERT_TRUE(waitFor([&] { return sim.stats(st).octetsOut > (1u << 20); }, 10s));
    ASSERT_TRUE(sim.setPoint(st, IOA, 7.25));
    EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 7.25); }, 10s));
    EXPECT_EQ(sim.stats(st).connections, 1u);
    expectCleanLink(st);
}

// A megabyte of random octets, start octets included, frames as nonsense:
// the connection closes on the first malformed APDU and the next one works.
TEST_F(LinkFault, MegabyteOfRandomOctetsEndsInACleanNewConnection) {
    StationConfig c;
    c.points = {floatPoint(IOA, 1.0)};
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    auto tags = tagsFor({IOA});
    connect(st, "RANDOM", tags);
    ASSERT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 1.0); }, 5s));

    std::mt19937 rng(104);
    std::vector<uint8_t> junk(1 << 20);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(sim.sendRaw(st, junk));
    ASSERT_TRUE(waitFor([&] { return started(st, 2); }, RECONNECT_BOUND)) << "no new connection after the junk";
    ASSERT_TRUE(sim.setPoint(st, IOA, 3.5));
    EXPECT_TRUE(waitFor([&] { return tagHolds(*tags, IOA, 3.5); }, 5s));
    EXPECT_EQ(sim.stats(st).sequenceErrors, 0u);
}

// An outstation that accepts and never answers: t1 (15 s) on the unconfirmed
// STARTDT act closes the connection once, and the thread connects again 5 s later.
TEST_F(LinkFault, SilentPeerIsClosedByT1AndReconnected) {
    StationConfig c;
    c.fault = Fault::Silence;
    const int st = addStation(c);
    ASSERT_TRUE(sim.start());
    ClientHandler& h = connect(st, "MUTE", tagsFor({IOA}));

    // The moments to measure are the driver's own: the steady time it stamped
    // each STARTDT act with, which its t1 counts from. (When the outstation
    // read them depends on how soon its thread ran: under load the first read
    // can lag more than the second, and that gap come out short of 20 s.)
    // Each is read once the act's "TX frame" line has passed through the
    // logger, which orders the read after the stamp; the next stamp comes 20 s later.
    const std::string startDtTx = "[MUTE] TX frame: 68 04 07 00 00 00";
    ASSERT_TRUE(waitFor([&] { return log.count(startDtTx) >= 1; }, 10s));
    const ClientHandler::SteadyTime firstAct = ClientHandlerTestAccess::uFrameSentAt(h);
    ASSERT_TRUE(waitFor([&] { return log.count(startDtTx) >= 2; }, 30s));
    h.stop();
    const ClientHandler::SteadyTime secondAct = ClientHandlerTestAccess::uFrameSentAt(h);
    // t1 fires strictly after 15 s (the poll sleeps until the deadline
    // rounded up to the next millisecond, never less); the reconnect delay is
    // a 5 s wait on the same steady clock, then connecting takes the rest.
    const auto gap = secondAct - firstAct;
    EXPECT_GT(gap, 20s);
    EXPECT_LT(gap, 25s);
    EXPECT_EQ(log.count("[MUTE] T1 expired"), 1) << "the line must not repeat while the connection is closed";

    // What the outstation saw: one connection after the other, a STARTDT act on each.
    ASSERT_TRUE(waitFor([&] { return sim.received(st).size() >= 2; }, 5s));
    EXPECT_EQ(sim.stats(st).connections, 2u);
    const std::vector<ReceivedApdu> rx = sim.received(st);
    ASSERT_EQ(rx.size(), 2u) << "only a STARTDT act on each connection";
    for (const ReceivedApdu& a : rx) EXPECT_EQ(a.octets, (std::vector<uint8_t>{0x68, 4, 0x07, 0, 0, 0}));
}

// An outstation that stops reading: its window fills, it gives up on its
// own t1 and closes; meanwhile another outstation's data keep flowing, and
// the stalled connection recovers once the peer reads again.
TEST_F(LinkFault, PeerThatStopsReadingDoesNotHoldUpOthers) {
    StationConfig stuck;
    stuck.points = {floatPoint(IOA, 1.0)};
    stuck.t1Ms = 2000;
    const int a = addStation(stuck);
    StationConfig free;
    free.points = {floatPoint(IOA, 1.0)};
    const int b = addStation(free);
    ASSERT_TRUE(sim.start());
    auto tagsA = tagsFor({IOA});
    auto tagsB = tagsFor({IOA});
    connect(a, "STUCK", tagsA);
    connect(b, "FREE", tagsB);
    ASSERT_TRUE(waitFor([&] { return tagHolds(*tagsA, IOA, 1.0) && tagHolds(*tagsB, IOA, 1.0); }, 5s));

    ASSERT_TRUE(sim.setFault(a, Fault::StopReading));
    // Enough changes to fill the stuck station's window (k = 12) many times over.
    for (int n = 1; n <= 40; ++n) {
        ASSERT_TRUE(sim.setPoint(a, IOA, 1000.0 + n));
        ASSERT_TRUE(sim.setPoint(b, IOA, 2000.0 + n));
        EXPECT_TRUE(waitFor([&] { return tagHolds(*tagsB, IOA, 2000.0 + n); }, 2s)) << n;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waitFor([&] { return sim.stats(a).connections == 1 && !sim.stats(a).connected; }, 10s))
        << "the stuck station should have closed on its t1";
    ASSERT_TRUE(sim.setFault(a, Fault::None));
    ASSERT_TRUE(waitFor([&] { return started(a, 2); }, RECONNECT_BOUND));
    ASSERT_TRUE(sim.setPoint(a, IOA, 5.0));
    EXPECT_TRUE(waitFor([&] { return tagHolds(*tagsA, IOA, 5.0); }, 5s));
    EXPECT_EQ(sim.stats(b).connections, 1u);
    expectCleanLink(a);
    expectCleanLink(b);
}

// 40 outstations drop their connection 5 times each: 200 reconnects by the
// connection threads themselves. Every new connection numbers from 0, data
// follow each one, and no descriptor or thread is left behind.
TEST_F(LinkFault, TwoHundredReconnectsLeaveNothingBehind) {
    constexpr int STATIONS = 40;
    constexpr int ROUNDS = 5;
    std::vector<int> st;
    std::vector<std::shared_ptr<TagManager>> tags;
    for (int i = 0; i < STATIONS; ++i) {
        StationConfig c;
        c.points = {floatPoint(IOA, 0.5)};
        st.push_back(addStation(c));
    }
    ASSERT_TRUE(sim.start());
    const int fdsBefore = openDescriptors();
    const int threadsBefore = threadCount();
    for (int i = 0; i < STATIONS; ++i) {
        tags.push_back(tagsFor({IOA}));
        connect(st[i], "R" + std::to_string(i), tags[i]);
    }
    for (int round = 0; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            for (int i = 0; i < STATIONS; ++i) ASSERT_TRUE(sim.dropConnection(st[i], (i + round) % 2 == 0));
        }
        for (int i = 0; i < STATIONS; ++i)
            ASSERT_TRUE(waitFor([&] { return started(st[i], round + 1); }, RECONNECT_BOUND)) << "station " << i;
        for (int i = 0; i < STATIONS; ++i) ASSERT_TRUE(sim.setPoint(st[i], IOA, round * 100.0 + i));
        for (int i = 0; i < STATIONS; ++i)
            ASSERT_TRUE(waitFor([&] { return tagHolds(*tags[i], IOA, round * 100.0 + i); }, 5s)) << "station " << i;
    }
    for (int i = 0; i < STATIONS; ++i) expectCleanLink(st[i]);
    for (auto& h : handlers) h->stop();
    handlers.clear();
    // The simulator's ends of the last connections.
    for (int i = 0; i < STATIONS; ++i) sim.dropConnection(st[i]);
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
