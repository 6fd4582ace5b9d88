// Redundant paths to one outstation through the plug-in as a host uses it (dlopen), against a
// simulated outstation that listens on two loopback ports as one redundancy group: the driver
// keeps both paths established, one in data transfer; a cut of the active path by close, reset
// or silence moves data transfer to the other at once (silence: once t1 has run out), the
// interrogation follows, and the tags never show NT; both paths cut give NT, and one path back
// gives the values back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
constexpr int T1_SECONDS = 2;
// Liveness bounds only; the protocol times are checked against the simulator's own moments.
constexpr std::chrono::seconds DEADLINE{20};

SimPoint point(uint8_t type, uint32_t ioa, double value) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    return p;
}

class Redundancy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        pathCount = reinterpret_cast<int (*)(int)>(host.symbol("iec104_path_count"));
        pathStatus = reinterpret_cast<int (*)(int, int, IEC104PathStatus*)>(host.symbol("iec104_path_status"));
        ASSERT_NE(pathCount, nullptr);
        ASSERT_NE(pathStatus, nullptr);
        StationConfig c;
        c.points = {point(13, 100, 1.5), point(1, 1001, 1)};
        c.redundant = {ListenPath{}};
        c.t1Ms = 0;  // the driver's supervision is under test, not the outstation's
        std::string error;
        station = sim.addStation(c, &error);
        ASSERT_GE(station, 0) << error;
        ASSERT_TRUE(sim.start());
        std::string xml = configXml(
            {{1, "RTU", "127.0.0.1", sim.port(station, 0), 1, 0,
              "<Redundant IpAddress=\"127.0.0.1\" Port=\"" + std::to_string(sim.port(station, 1)) + "\"/>"}},
            {{"flow", "FI", 1, 100}, {"breaker", "DI", 1, 1001}});
        // Host index 2: a command tag on the breaker.
        xml.replace(xml.find("  </Tags>"), 0,
                    "    <Tag Name=\"trip\" Type=\"DO\" masterId=\"1\" IOA=\"9001\" CommandIOA=\"1001\" "
                    "Command=\"C_SC_NA_1\" "
                    "CommandTimeout=\"60\"/>\n");
        const std::string timers = "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>";
        xml.replace(xml.find(timers), timers.size(),
                    "<Timers Apply=\"1\"><T0>30</T0><T1>" + std::to_string(T1_SECONDS) +
                        "</T1><T2>1</T2><T3>1</T3></Timers>");
        config.emplace(xml);
        if (!std::getenv("IEC104_TEST_SHOW_DRIVER")) out.emplace(1);
        driver = host.create();
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(driver->start(config->path()));
        ASSERT_TRUE(SimServer::waitUntil(
            [&] {
                return sim.pathStats(station, 0).connectionsOpen == 1 && sim.pathStats(station, 1).connectionsOpen == 1;
            },
            DEADLINE));
        ASSERT_TRUE(waitFor(0, 1.5, 0));
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        driver = nullptr;
        sim.stop();
        out.reset();
    }
    ExternTagData read(int index) {
        ExternTagData d{};
        driver->readTag(index, &d);
        return d;
    }
    // Waits for the value; notes every NT seen on the way.
    bool waitFor(int index, double value, uint8_t quality, std::chrono::seconds limit = DEADLINE) {
        return SimServer::waitUntil(
            [&] {
                for (int i = 0; i < 2; ++i) sawNT = sawNT || (read(i).quality & NT) != 0;
                const ExternTagData d = read(index);
                return d.value == value && d.quality == quality;
            },
            limit);
    }
    int activePath() {
        for (int p = 0; p < 2; ++p)
            if (sim.pathStats(station, static_cast<std::size_t>(p)).started) return p;
        return -1;
    }
    int role(int path) {
        IEC104PathStatus s{};
        s.size = sizeof s;
        return pathStatus(0, path, &s) == 0 ? s.role : -1;
    }

    PluginHost host;
    SimServer sim;
    int station = -1;
    std::optional<TempFile> config;
    std::optional<CaptureFd> out;
    IDDriver* driver = nullptr;
    int (*pathCount)(int) = nullptr;
    int (*pathStatus)(int, int, IEC104PathStatus*) = nullptr;
    bool sawNT = false;
};

class RedundancyCut : public Redundancy, public ::testing::WithParamInterface<PathCut> {};

TEST_P(RedundancyCut, DataTransferMovesToTheOtherPathAndTheInterrogationFollows) {
    const int from = activePath();
    ASSERT_GE(from, 0);
    const int to = 1 - from;
    EXPECT_EQ(pathCount(0), 2);
    EXPECT_TRUE(SimServer::waitUntil(
        [&] { return role(from) == IEC104_PATH_ACTIVE && role(to) == IEC104_PATH_STANDBY; }, DEADLINE));
    // Changed without an event: only the interrogation after the switchover brings it.
    ASSERT_TRUE(sim.setPoint(station, 100, 2.5, std::nullopt, false));
    const uint64_t startDtsBefore = sim.pathStats(station, static_cast<std::size_t>(to)).startDts;
    sawNT = false;
    ASSERT_TRUE(sim.cutPath(station, static_cast<std::size_t>(from), GetParam()));

    ASSERT_TRUE(waitFor(0, 2.5, 0)) << "no interrogation on the other path";
    ASSERT_TRUE(waitFor(1, 1, 0));
    const PathStats cut = sim.pathStats(station, static_cast<std::size_t>(from));
    const PathStats taken = sim.pathStats(station, static_cast<std::size_t>(to));
    EXPECT_EQ(taken.startDts, startDtsBefore + 1);
    EXPECT_TRUE(taken.started);
    if (GetParam() == PathCut::Silence) {
        ASSERT_NE(cut.firstUnansweredAt, PathStats::Time{});
        EXPECT_LE(taken.lastStartDtAt - cut.firstUnansweredAt, std::chrono::seconds(T1_SECONDS) + 1s);
    } else {
        EXPECT_LE(taken.lastStartDtAt - cut.cutAt, 1s);
        // The driver started the other path only after the first had gone.
        EXPECT_EQ(sim.stats(station).dataTransferMoves, 0u);
    }
    EXPECT_FALSE(sawNT) << "a tag showed NT although the other path took over";
    EXPECT_EQ(sim.stats(station).mostStartedAtOnce, 1u);
    EXPECT_TRUE(SimServer::waitUntil([&] { return role(to) == IEC104_PATH_ACTIVE; }, DEADLINE));

    // No switch back when the cut path returns.
    ASSERT_TRUE(sim.cutPath(station, static_cast<std::size_t>(from), PathCut::None));
    ASSERT_TRUE(SimServer::waitUntil(
        [&] { return sim.pathStats(station, static_cast<std::size_t>(from)).connectionsOpen == 1; }, DEADLINE));
    ASSERT_TRUE(SimServer::waitUntil([&] { return role(from) == IEC104_PATH_STANDBY; }, DEADLINE));
    EXPECT_EQ(activePath(), to);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RedundancyCut, ::testing::Values(PathCut::Close, PathCut::Reset, PathCut::Silence),
                         [](const auto& info) {
                             switch (info.param) {
                                 case PathCut::Close: return std::string("Close");
                                 case PathCut::Reset: return std::string("Reset");
                                 default: return std::string("Silence");
                             }
                         });

// A command still awaiting its confirmation when the active path fails ends with that path (its
// execute had left: the outcome is unknown); the path that takes over never sends it.
TEST_F(Redundancy, APendingCommandEndsWithItsPathAndIsNeverSentAgain) {
    auto commandStatus = reinterpret_cast<int (*)(int, IEC104CommandStatus*)>(host.symbol("iec104_command_status"));
    ASSERT_NE(commandStatus, nullptr);
    auto state = [&] {
        IEC104CommandStatus s{};
        s.size = sizeof s;
        return commandStatus(2, &s) == 0 ? s.state : -1;
    };
    CommandBehaviour silent;
    silent.reply = CommandReply::Silent;
    ASSERT_TRUE(sim.setCommandBehaviour(station, silent));
    const int from = activePath();
    ASSERT_GE(from, 0);
    ASSERT_TRUE(SimServer::waitUntil([&] { return role(from) == IEC104_PATH_ACTIVE; }, DEADLINE));
    ASSERT_TRUE(driver->writeTag(2, 0));
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(station).commandsReceived == 1; }, DEADLINE));
    EXPECT_EQ(state(), IEC104_COMMAND_QUEUED);

    ASSERT_TRUE(sim.setPoint(station, 100, 2.5, std::nullopt, false));
    ASSERT_TRUE(sim.cutPath(station, static_cast<std::size_t>(from), PathCut::Close));
    ASSERT_TRUE(SimServer::waitUntil([&] { return state() == IEC104_COMMAND_OUTCOME_UNKNOWN; }, DEADLINE));
    // The other path is in data transfer and has answered its interrogation: a command it were
    // to send again would have gone before.
    ASSERT_TRUE(waitFor(0, 2.5, 0));
    EXPECT_EQ(sim.stats(station).commandsReceived, 1u);
    EXPECT_EQ(state(), IEC104_COMMAND_OUTCOME_UNKNOWN);
    // Commands go out on the new path.
    ASSERT_TRUE(sim.setCommandBehaviour(station, CommandBehaviour{}));
    ASSERT_TRUE(driver->writeTag(2, 0));
    ASSERT_TRUE(SimServer::waitUntil([&] { return state() == IEC104_COMMAND_TERMINATED; }, DEADLINE));
    EXPECT_EQ(sim.stats(station).commandsReceived, 2u);
}

TEST_F(Redundancy, BothPathsCutMarkNotTopicalAndOnePathBackBringsTheValues) {
    ASSERT_TRUE(sim.cutPath(station, 0, PathCut::Close));
    ASSERT_TRUE(sim.cutPath(station, 1, PathCut::Close));
    ASSERT_TRUE(waitFor(0, 1.5, NT));
    ASSERT_TRUE(waitFor(1, 1, NT));
    ASSERT_TRUE(sim.setPoint(station, 100, 3.5, std::nullopt, false));
    ASSERT_TRUE(sim.cutPath(station, 1, PathCut::None));
    // The driver tries again every 5 s.
    ASSERT_TRUE(waitFor(0, 3.5, 0));
    EXPECT_TRUE(sim.pathStats(station, 1).started);
    EXPECT_EQ(role(1), IEC104_PATH_ACTIVE);
    // The cut path accepts each attempt and closes it at once: for that moment it is
    // established, never in data transfer.
    EXPECT_FALSE(sim.pathStats(station, 0).started);
    EXPECT_NE(role(0), IEC104_PATH_ACTIVE);
    EXPECT_TRUE(SimServer::waitUntil([&] { return role(0) == IEC104_PATH_DOWN; }, DEADLINE));
}

}  // namespace
