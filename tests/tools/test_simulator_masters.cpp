// The simulator with several connections per station: several masters at once (each with its own
// link), one master at a time as an option, and a redundancy group over several paths with the
// cuts tests make on one path.
#include "SimServer.h"
#include "support/Hex.h"
#include "support/RawMaster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

constexpr const char* STARTDT_ACT = "68 04 07 00 00 00";
constexpr const char* STARTDT_CON = "68 04 0B 00 00 00";
constexpr const char* STOPDT_ACT = "68 04 13 00 00 00";
constexpr const char* STOPDT_CON = "68 04 23 00 00 00";
constexpr const char* TESTFR_ACT = "68 04 43 00 00 00";
constexpr const char* TESTFR_CON = "68 04 83 00 00 00";

// M_ME_NC_1 cause 3, CA 1, IOA 200, with the value's four octets and QDS 0; N(S) n, N(R) r.
std::string floatFrame(uint16_t ns, uint16_t nr, const char* value) {
    std::vector<uint8_t> f = hexBytes(std::string("68 12 00 00 00 00 0D 01 03 00 01 00 C8 00 00 ") + value + " 00");
    f[2] = static_cast<uint8_t>(ns << 1);
    f[4] = static_cast<uint8_t>(nr << 1);
    return toHex(f);
}
constexpr const char* F2 = "00 00 00 40";  // 2.0f
constexpr const char* F3 = "00 00 40 40";  // 3.0f
constexpr const char* F4 = "00 00 80 40";  // 4.0f

class SimMastersTest : public ::testing::Test {
protected:
    void startWith(StationConfig c) {
        SimPoint p;
        p.name = "flow";
        p.type = 13;
        p.ioa = 200;
        p.value = 1.0;
        c.points = {p};
        std::string error;
        station = server.addStation(c, &error);
        ASSERT_GE(station, 0) << error;
        ASSERT_TRUE(server.start());
    }
    std::unique_ptr<RawMaster> connect(std::size_t path = 0) {
        auto m = std::make_unique<RawMaster>(server.port(station, path));
        EXPECT_TRUE(m->connected());
        return m;
    }
    std::unique_ptr<RawMaster> connectStarted(std::size_t path = 0) {
        auto m = connect(path);
        m->send(STARTDT_ACT);
        EXPECT_EQ(m->next(), STARTDT_CON);
        return m;
    }
    StationStats stats() { return server.stats(station); }

    SimServer server;
    int station = -1;
};

TEST_F(SimMastersTest, SeveralMastersEachHaveTheirOwnLinkAndTheirOwnReplies) {
    startWith(StationConfig{});
    auto a = connectStarted();
    auto b = connectStarted();
    EXPECT_EQ(stats().connectionsOpen, 2u);
    EXPECT_EQ(stats().startedNow, 2u);

    // A change goes to both, each numbered on its own link.
    ASSERT_TRUE(server.setPoint(station, 200, 2.0));
    EXPECT_EQ(a->next(), floatFrame(0, 0, F2));
    EXPECT_EQ(b->next(), floatFrame(0, 0, F2));

    // B's setpoint (C_SE_NC_1, IOA 200, 3.0f, QOS 0) is confirmed and terminated on B only; the
    // changed value goes to both.
    b->sendI("32 01 06 00 01 00 C8 00 00 00 00 40 40 00", 1);
    EXPECT_EQ(b->next(), "68 12 02 00 02 00 32 01 07 00 01 00 C8 00 00 00 00 40 40 00");
    EXPECT_EQ(b->next(), floatFrame(2, 1, F3));
    EXPECT_EQ(b->next(), "68 12 06 00 02 00 32 01 0A 00 01 00 C8 00 00 00 00 40 40 00");
    EXPECT_EQ(a->next(), floatFrame(1, 0, F3));
    EXPECT_EQ(a->next(150ms), "");

    // A stopped master is sent nothing while the other goes on.
    a->send(STOPDT_ACT);
    EXPECT_EQ(a->next(), STOPDT_CON);
    ASSERT_TRUE(server.setPoint(station, 200, 4.0));
    EXPECT_EQ(b->next(), floatFrame(4, 1, F4));
    a->send(TESTFR_ACT);
    EXPECT_EQ(a->next(), TESTFR_CON);
    EXPECT_EQ(stats().connectionsReplaced, 0u);
    EXPECT_EQ(stats().mostStartedAtOnce, 2u);
}

TEST_F(SimMastersTest, OneMasterAtATimeReplacesTheOpenConnection) {
    StationConfig c;
    c.oneMaster = true;
    startWith(c);
    auto a = connectStarted();
    auto b = connectStarted();
    EXPECT_EQ(a->next(), "EOF");
    EXPECT_EQ(stats().connectionsReplaced, 1u);
    EXPECT_EQ(stats().connectionsOpen, 1u);
}

class SimGroupTest : public SimMastersTest {
protected:
    void SetUp() override {
        StationConfig c;
        c.redundant = {ListenPath{}};
        startWith(c);
        ASSERT_NE(server.port(station, 1), 0u);
        ASSERT_NE(server.port(station, 1), server.port(station, 0));
    }
};

TEST_F(SimGroupTest, StartDtOnAnotherPathMovesDataTransferWithTheUnacknowledgedEvents) {
    auto a = connectStarted(0);
    auto b = connect(1);
    b->send(TESTFR_ACT);  // a standby path is supervised, not sent data
    EXPECT_EQ(b->next(), TESTFR_CON);

    ASSERT_TRUE(server.setPoint(station, 200, 2.0));
    EXPECT_EQ(a->next(), floatFrame(0, 0, F2));
    EXPECT_EQ(b->next(150ms), "");

    // A never acknowledged 2.0: B gets it again, then what follows; A gets nothing more.
    b->send(STARTDT_ACT);
    EXPECT_EQ(b->next(), STARTDT_CON);
    EXPECT_EQ(b->next(), floatFrame(0, 0, F2));
    ASSERT_TRUE(server.setPoint(station, 200, 3.0));
    EXPECT_EQ(b->next(), floatFrame(1, 0, F3));
    EXPECT_EQ(a->next(150ms), "");
    EXPECT_EQ(stats().dataTransferMoves, 1u);
    EXPECT_EQ(stats().mostStartedAtOnce, 1u);
    EXPECT_TRUE(server.pathStats(station, 1).started);
    EXPECT_FALSE(server.pathStats(station, 0).started);

    // With no path in data transfer the group keeps its events for the next one; acknowledged
    // ones are not sent again.
    b->send("68 04 01 00 04 00");  // S-frame, N(R) 2
    b->send(STOPDT_ACT);
    EXPECT_EQ(b->next(), STOPDT_CON);
    ASSERT_TRUE(server.setPoint(station, 200, 4.0));
    a->send(STARTDT_ACT);
    EXPECT_EQ(a->next(), STARTDT_CON);
    EXPECT_EQ(a->next(), floatFrame(1, 0, F4));
    EXPECT_EQ(a->next(150ms), "");
}

struct CutCase {
    PathCut cut;
    const char* onOpen;  // what the master on the cut path sees
};

class SimPathCutTest : public SimGroupTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SimPathCutTest, CutsOnePathAndLeavesTheOtherAlone) {
    auto a = connectStarted(0);
    auto b = connect(1);
    ASSERT_TRUE(server.cutPath(station, 0, GetParam().cut));
    if (GetParam().cut == PathCut::Silence) {
        a->send(TESTFR_ACT);
        EXPECT_EQ(a->next(300ms), GetParam().onOpen);
        EXPECT_NE(server.pathStats(station, 0).firstUnansweredAt, PathStats::Time{});
        EXPECT_GE(server.pathStats(station, 0).firstUnansweredAt, server.pathStats(station, 0).cutAt);
    } else {
        EXPECT_EQ(a->next(), GetParam().onOpen);
    }
    // A new connection on the cut path fares no better. (Only the silent one is sent anything:
    // octets the closing side has not read would turn its orderly close into a reset.)
    auto again = connect(0);
    if (GetParam().cut == PathCut::Silence) again->send(STARTDT_ACT);
    EXPECT_EQ(again->next(300ms), GetParam().onOpen);

    b->send(STARTDT_ACT);
    EXPECT_EQ(b->next(), STARTDT_CON);
    ASSERT_TRUE(server.setPoint(station, 200, 2.0));
    EXPECT_EQ(b->next(), floatFrame(0, 0, F2));

    // Mended, the path takes connections again.
    ASSERT_TRUE(server.cutPath(station, 0, PathCut::None));
    auto mended = connect(0);
    mended->send(TESTFR_ACT);
    EXPECT_EQ(mended->next(), TESTFR_CON);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SimPathCutTest,
                         ::testing::Values(CutCase{PathCut::Close, "EOF"}, CutCase{PathCut::Reset, "RESET"},
                                           CutCase{PathCut::Silence, ""}),
                         [](const auto& info) {
                             switch (info.param.cut) {
                                 case PathCut::Close: return std::string("Close");
                                 case PathCut::Reset: return std::string("Reset");
                                 default: return std::string("Silence");
                             }
                         });

}  // namespace
