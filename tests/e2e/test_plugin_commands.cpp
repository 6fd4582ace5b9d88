// The control direction through the plug-in as a host uses it: writeTag on
// command tags of a configuration file, against the simulator on 127.0.0.1.
// What reaches the outstation is checked octet for octet from its records,
// the command's life through iec104_command_status.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/Hex.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

// The initialiser runs for its side effect, before main and so before a fixture loads the plug-in.
// Later local-time conversions in the process then work in UTC, which the time tag check relies on
// when it converts with timegm.
const bool kUtcZone = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Upper bound for one wait, not a delay: waitUntil is given it with a condition to meet. It has to
// stay above the longest command timeout used here, 2 s, and the 3 s late reply.
constexpr std::chrono::seconds DEADLINE{10};
using StatusFn = int (*)(int, IEC104CommandStatus*);

SimPoint point(uint8_t type, uint32_t ioa, double value) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    return p;
}

// Wall clock in milliseconds since the epoch, the scale on which changed_ms and the decoded time
// tags are compared, so a monotonic clock would not do.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds a configuration with a single master. Both tags and protocolExtra are pasted in as raw
// XML, the latter inside Protocol after the timers, so callers must pass well-formed elements.
std::string configFile(uint16_t port, const std::string& tags, const std::string& protocolExtra = "") {
    return "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
           "<MaxMasters>1</MaxMasters></GlobalOptions><Masters><MasterConnection masterId=\"1\" name=\"RTU\">"
           "<Network><IpAddress>127.0.0.1</IpAddress><Port>" +
           std::to_string(port) +
           "</Port></Network><Protocol><SlaveAddress>1</SlaveAddress><GiInterval>255</GiInterval>"
           "<WindowParameters><K>12</K><W>8</W></WindowParameters>"
           "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>" +
           protocolExtra + "</Protocol></MasterConnection></Masters><Tags>" + tags + "</Tags></Options>";
}

// The order in which these elements are concatenated gives the index that writeTag, readTag and
// the status call use: the first is 0. Inserting a tag in the middle of a list shifts the indices
// after it.
std::string tag(const std::string& name, const std::string& type, unsigned ioa, const std::string& extra = "") {
    return "<Tag Name=\"" + name + "\" Type=\"" + type + "\" masterId=\"1\" IOA=\"" + std::to_string(ioa) + "\" " +
           extra + "/>";
}

// Fixture for one plug-in driver against one simulated station. SetUp creates the driver without
// starting it; a test then calls startWith, or adds the station and starts both sides itself,
// because the configuration needs the simulator's port.
class PluginCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        // RTLD_NOLOAD yields a handle only if the library is already resident, so dlsym finds the
        // function in the same instance the host loaded, with the same driver state behind it. The
        // call takes a reference of its own, which TearDown gives back.
        handle = dlopen(IEC104_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        status = reinterpret_cast<StatusFn>(dlsym(handle, "iec104_command_status"));
        ASSERT_NE(status, nullptr);
        // Standard output is captured before the driver exists, so its log is complete for the
        // failure dump and for the test that searches it.
        out.emplace(1);
        driver = host.create();
    }
    void TearDown() override {
        // googletest runs TearDown even after a fatal failure in SetUp, hence the null checks. The
        // driver goes first, while the simulator is still up, and the library reference last,
        // after the driver's code has run.
        if (driver) host.destroy(driver);
        sim.stop();
        if (out) {
            const std::string text = out->text();
            // The captured log is shown for failed tests, without its debug lines, on stderr
            // because descriptor 1 is the captured one.
            if (HasFailure())
                for (std::size_t at = 0; at < text.size();) {
                    std::size_t end = text.find('\n', at);
                    // A last line without a newline ends at the text's size; at then becomes size
                    // + 1 and the loop stops.
                    if (end == std::string::npos) end = text.size();
                    const std::string l = text.substr(at, end - at);
                    if (l.find("[DEBUG]") == std::string::npos) std::fprintf(stderr, "  | %s\n", l.c_str());
                    at = end + 1;
                }
        }
        if (handle) dlclose(handle);
    }

    // One station with a point behind most command addresses, and the driver started on `tags`.
    void startWith(const std::string& tags, const CommandBehaviour& behaviour = {}, const std::string& extra = "",
                   std::vector<SimPoint> points = {}) {
        StationConfig c;
        c.commonAddress = 1;
        c.commands = behaviour;
        // An empty list selects the default points. Addresses 1201, 1202, 2301 and 2302 have none,
        // which is why the step and bitstring rows of the type test expect no returned value.
        c.points = points.empty() ? std::vector<SimPoint>{point(1, 1001, 0), point(3, 1101, 1), point(9, 2001, 0),
                                                          point(11, 2101, 0), point(13, 2201, 0), point(1, 1002, 0),
                                                          point(3, 1102, 1), point(9, 2002, 0), point(11, 2102, 0),
                                                          point(13, 2202, 0)}
                                  : points;
        std::string error;
        st = sim.addStation(c, &error);
        ASSERT_GE(st, 0) << error;
        ASSERT_TRUE(sim.start());
        // The file carries the port the simulator reports, so it is written after the station has
        // been added and the simulator started.
        cfg.emplace(configFile(sim.port(st), tags, extra));
        ASSERT_TRUE(driver->start(cfg->path()));
        ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(st).interrogations > 0; }, DEADLINE));
        // The interrogation's answer has gone out; data transfer is on at the driver.
        ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(st).acksIn > 0 || readOk(0); }, DEADLINE));
    }
    // A return of 0 alone does not count as a value: a zero timestamp is taken to mean that the
    // tag has not received anything yet.
    bool readOk(int index) {
        ExternTagData d{};
        return driver->readTag(index, &d) == 0 && d.timestamp != 0;
    }

    // The caller must fill in size before the call; a size of 8 is refused in the type test. A
    // failing call marks the test failed but still returns the zeroed structure.
    IEC104CommandStatus statusOf(int index) {
        IEC104CommandStatus s{};
        s.size = sizeof s;
        EXPECT_EQ(status(index, &s), 0);
        return s;
    }
    // Polls, so it suits states that last, such as the end states awaited here. Tests that write a
    // tag repeatedly rely on writeTag replacing the previous end state before it returns;
    // otherwise the old one would satisfy the wait at once.
    bool waitState(int index, int state) {
        return SimServer::waitUntil([&] { return statusOf(index).state == state; }, DEADLINE);
    }
    // The command ASDUs (types 45..64) the station received so far, in order.
    std::vector<std::vector<uint8_t>> commandsReceived() {
        std::vector<std::vector<uint8_t>> asdus;
        for (const ReceivedApdu& r : sim.received(st)) {
            const auto& o = r.octets;
            if (o.size() > 6 && (o[2] & 1) == 0 && o[6] >= 45 && o[6] <= 64) asdus.emplace_back(o.begin() + 6, o.end());
        }
        return asdus;
    }
    // Does not look at the timestamp, unlike readOk. Waiting for 0 therefore proves something only
    // if the tag held another value before.
    double valueOf(int index) {
        ExternTagData d{};
        EXPECT_EQ(driver->readTag(index, &d), 0);
        return d.value;
    }

    // Declared first and so destroyed last, after the simulator, the captures and the
    // configuration file.
    PluginHost host;
    void* handle = nullptr;
    StatusFn status = nullptr;
    SimServer sim;
    // Negative until addStation has succeeded; the select test uses this to tell its first pass
    // from later ones.
    int st = -1;
    std::optional<CaptureFd> out;
    // Held by the fixture so that the file outlives the start call and stays for the driver's
    // running time.
    std::optional<TempFile> cfg;
    IDDriver* driver = nullptr;
};

// Indices run from 0 (sc) to 15 (split), with plain at 14. Two-step operation comes from
// Select="1" on flt and dct, and from the type DO_S on dc, which has no Select attribute.
const std::string ALL_TYPES =
    tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\"") + tag("dc", "DO_S", 1101, "Command=\"C_DC_NA_1\" Qualifier=\"1\"") +
    tag("rc", "DO", 1201, "Command=\"C_RC_NA_1\"") + tag("nva", "AI", 2001, "Command=\"C_SE_NA_1\"") +
    tag("sva", "AI", 2101, "Command=\"C_SE_NB_1\" Qualifier=\"5\"") +
    tag("flt", "FI", 2201, "Command=\"C_SE_NC_1\" Select=\"1\"") + tag("bo", "DI", 2301, "Command=\"C_BO_NA_1\"") +
    tag("sct", "DO", 1002, "Command=\"C_SC_TA_1\"") + tag("dct", "DO", 1102, "Command=\"C_DC_TA_1\" Select=\"1\"") +
    tag("rct", "DO", 1202, "Command=\"C_RC_TA_1\"") + tag("nvt", "AI", 2002, "Command=\"C_SE_TA_1\"") +
    tag("svt", "AI", 2102, "Command=\"C_SE_TB_1\"") + tag("flt2", "FI", 2202, "Command=\"C_SE_TC_1\"") +
    tag("bot", "DI", 2302, "Command=\"C_BO_TA_1\"") + tag("plain", "FI", 5000) +
    tag("split", "DO", 6000, "Command=\"C_SC_TA_1\" CommandIOA=\"1001\"");

// One write and its expected effect. Two entries in asdus mean select, then execute. tagValue is
// separate from value because a normalised value does not come back exactly as written.
struct Row {
    int index;
    double value;
    std::vector<std::string> asdus;  // without the time tag of 58..64
    bool returned;                   // a point on the address: the tag takes the value
    double tagValue;
};

TEST_F(PluginCommands, EveryCommandTypeOnTheWireAndItsLife) {
    startWith(ALL_TYPES);
    // An ASDU reads type, object count, cause 6 (activation), originator, common address, three
    // address octets, then the element, low octets first: E9 03 00 is 1001. In the second row 86
    // is select 80 plus qualifier 1 shifted by two (04) plus state 2, and the execute drops the
    // 80. -300 is FED4, sent as D4 FE. 0.5 leaves as 4000 hex but is expected back as
    // 0.5000045895576477f, compared exactly.
    const Row rows[] = {
        {0, 1, {"2D 01 06 00 01 00 E9 03 00 01"}, true, 1},
        {1, 2, {"2E 01 06 00 01 00 4D 04 00 86", "2E 01 06 00 01 00 4D 04 00 06"}, true, 2},
        {2, 2, {"2F 01 06 00 01 00 B1 04 00 02"}, false, 0},
        {3, 0.5, {"30 01 06 00 01 00 D1 07 00 00 40 00"}, true, 0.5000045895576477f},
        {4, -300, {"31 01 06 00 01 00 35 08 00 D4 FE 05"}, true, -300},
        {5, 12.5, {"32 01 06 00 01 00 99 08 00 00 00 48 41 80", "32 01 06 00 01 00 99 08 00 00 00 48 41 00"}, true, 12.5},
        {6, 305419896, {"33 01 06 00 01 00 FD 08 00 78 56 34 12"}, false, 0},
        {7, 1, {"3A 01 06 00 01 00 EA 03 00 01"}, true, 1},
        {8, 1, {"3B 01 06 00 01 00 4E 04 00 81", "3B 01 06 00 01 00 4E 04 00 01"}, true, 1},
        {9, 1, {"3C 01 06 00 01 00 B2 04 00 01"}, false, 0},
        {10, -0.25, {"3D 01 06 00 01 00 D2 07 00 00 E0 00"}, true, -0.2500022947788238f},
        {11, 7, {"3E 01 06 00 01 00 36 08 00 07 00 00"}, true, 7},
        {12, -1.5, {"3F 01 06 00 01 00 9A 08 00 00 00 C0 BF 00"}, true, -1.5},
        {13, 1, {"40 01 06 00 01 00 FE 08 00 01 00 00 00"}, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("host index " + std::to_string(r.index));
        // Emptied before each write, so the list compared below holds this row's frames alone.
        sim.clearReceived(st);
        // Read before the write, and after once the command has terminated: together they bracket
        // the sending moment, so the time tag can be checked without a tolerance.
        const int64_t before = nowMs();
        ASSERT_TRUE(driver->writeTag(r.index, r.value));
        ASSERT_TRUE(waitState(r.index, IEC104_COMMAND_TERMINATED)) << "state " << statusOf(r.index).state;
        const int64_t after = nowMs();
        const IEC104CommandStatus s = statusOf(r.index);
        EXPECT_EQ(s.value, r.value);
        // Cause 10 is activation termination, the last answer to a command that was carried out.
        EXPECT_EQ(s.cause, 10);
        EXPECT_GE(s.changed_ms, before);
        const auto got = commandsReceived();
        ASSERT_EQ(got.size(), r.asdus.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Types 58 to 64 end in a seven-octet time tag. It changes from run to run, so it is
            // cut off before the comparison and checked by range instead.
            const bool timed = got[i][0] >= 58;
            const std::vector<uint8_t> element(got[i].begin(), got[i].end() - (timed ? 7 : 0));
            EXPECT_EQ(toHex(element), r.asdus[i]);
            if (timed) {
                // CP56Time2a of the sending moment (the simulator runs in UTC too).
                std::tm tm{};
                const uint8_t* t = got[i].data() + got[i].size() - 7;
                // The first two octets hold seconds and milliseconds in one number, low octet
                // first: 12345 is second 12 and 345 ms. The masks on the following octets remove
                // the flag and weekday bits that share them.
                const unsigned msPart = t[0] | t[1] << 8;
                tm.tm_sec = static_cast<int>(msPart / 1000);
                tm.tm_min = t[2] & 0x3F;
                tm.tm_hour = t[3] & 0x1F;
                tm.tm_mday = t[4] & 0x1F;
                tm.tm_mon = (t[5] & 0x0F) - 1;
                // The tag counts years from 2000 and tm from 1900, hence the 100: 25 becomes 125.
                tm.tm_year = (t[6] & 0x7F) + 100;
                const int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000 + msPart % 1000;
                EXPECT_GE(ms, before);
                EXPECT_LE(ms, after);
            }
        }
        // The new value of the point arrives separately from the command's termination, so it is
        // waited for rather than read once.
        if (r.returned) {
            EXPECT_TRUE(SimServer::waitUntil([&] { return valueOf(r.index) == r.tagValue; }, DEADLINE))
                << valueOf(r.index);
        }
    }
    // writeTag on a tag without Command: true, and nothing is sent.
    sim.clearReceived(st);
    EXPECT_TRUE(driver->writeTag(14, 1));
    EXPECT_TRUE(driver->writeTag(9999, 1));
    IEC104CommandStatus s{};
    s.size = sizeof s;
    // Without a command there is no status to report: a plain tag and an unknown index both give
    // -1, as do a size too small for the structure and a null pointer.
    EXPECT_EQ(status(14, &s), -1);
    EXPECT_EQ(status(9999, &s), -1);
    s.size = 8;
    EXPECT_EQ(status(0, &s), -1);
    EXPECT_EQ(status(0, nullptr), -1);
    // A separate status tag: the command on 1001 returns the value into tag sc, not into split.
    ASSERT_TRUE(driver->writeTag(15, 0));
    ASSERT_TRUE(waitState(15, IEC104_COMMAND_TERMINATED));
    EXPECT_TRUE(SimServer::waitUntil([&] { return valueOf(0) == 0; }, DEADLINE));
    // No point exists at 6000, the address split reads from, so it stays without a value even
    // though its command succeeded. Tag sc held 1 from the first row, which makes the 0 above a
    // real change.
    EXPECT_FALSE(readOk(15));
    const auto got = commandsReceived();
    ASSERT_EQ(got.size(), 1u);
    // Ten octets reach up to the value and leave out the time tag. The address is 1001 from
    // CommandIOA, not 6000.
    EXPECT_EQ(toHex({got[0].begin(), got[0].begin() + 10}), "3A 01 06 00 01 00 E9 03 00 00");
}

TEST_F(PluginCommands, WriteTagRefusals) {
    // Before data transfer: no outstation listens on this port.
    const std::string tags = tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\" CommandTimeout=\"2\"") +
                             tag("dc", "DO_S", 1101, "Command=\"C_DC_NA_1\"");
    {
        cfg.emplace(configFile(1, tags));
        CaptureFd err(2);
        ASSERT_TRUE(driver->start(cfg->path()));
        EXPECT_FALSE(driver->writeTag(0, 1));
        driver->stop();
        EXPECT_FALSE(driver->writeTag(0, 1));
        const std::string text = err.text();
        EXPECT_NE(text.find("Write Tag Fail: sc value 1: link not in data transfer\n"), std::string::npos) << text;
    }
    CommandBehaviour silent;
    silent.reply = CommandReply::Silent;
    startWith(tags, silent);
    CaptureFd err(2);
    EXPECT_FALSE(driver->writeTag(0, 2));   // single command: 0 or 1
    EXPECT_FALSE(driver->writeTag(1, 0));   // double: 1 or 2
    EXPECT_FALSE(driver->writeTag(1, 1.5));
    EXPECT_TRUE(driver->writeTag(0, 1));
    EXPECT_FALSE(driver->writeTag(0, 1));   // pending
    EXPECT_FALSE(driver->writeTag(0, 0));
    const std::string text = err.text();
    EXPECT_NE(text.find("Write Tag Fail: sc value 2: value not valid for the command type\n"), std::string::npos);
    EXPECT_NE(text.find("Write Tag Fail: dc value 0: value not valid for the command type\n"), std::string::npos);
    EXPECT_NE(text.find("Write Tag Fail: dc value 1.5: value not valid for the command type\n"), std::string::npos);
    EXPECT_NE(text.find("Write Tag Fail: sc value 1: a command for the tag is still pending\n"), std::string::npos);
    EXPECT_NE(text.find("Write Tag Fail: sc value 0: a command for the tag is still pending\n"), std::string::npos);
    // Unanswered: its 2 s passed after it was sent, so its outcome is unknown; sent once.
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_OUTCOME_UNKNOWN));
    EXPECT_EQ(commandsReceived().size(), 1u);
}

// end is the state the command must settle in, and cause the one from the outstation's negative
// answer, or 0 where no answer arrived in time.
struct SboCase {
    const char* name;
    CommandBehaviour behaviour;
    int end;
    std::vector<std::string> asdus;
    uint8_t cause;
};

// selectTimeoutMs is how long the station honours a select, lateMs how long it holds back its
// answers under CommandReply::Late.
CommandBehaviour behaviour(CommandReply reply, uint32_t selectTimeoutMs = 10000, uint32_t lateMs = 0) {
    CommandBehaviour b;
    b.reply = reply;
    b.selectTimeoutMs = selectTimeoutMs;
    b.lateMs = lateMs;
    return b;
}

TEST_F(PluginCommands, SelectBeforeOperateFailures) {
    const std::string SELECT = "2E 01 06 00 01 00 4D 04 00 82";
    const std::string EXECUTE = "2E 01 06 00 01 00 4D 04 00 02";
    // 82 is select (80) plus state 2. Cause 7 is an activation confirmation, here with the
    // negative bit; 47 is unknown information object address. A case that lists SELECT alone also
    // proves that no execute followed.
    const SboCase cases[] = {
        {"select refused", behaviour(CommandReply::Refuse), IEC104_COMMAND_REFUSED, {SELECT}, 7},
        {"unknown address", behaviour(CommandReply::UnknownAddress), IEC104_COMMAND_REFUSED, {SELECT}, 47},
        // The select is valid 0 ms: by the time the execute arrives it has lapsed.
        {"execute refused", behaviour(CommandReply::Execute, 0), IEC104_COMMAND_REFUSED, {SELECT, EXECUTE}, 7},
        {"no answer to the select", behaviour(CommandReply::Silent), IEC104_COMMAND_TIMED_OUT, {SELECT}, 0},
        // Everything it sends waits 3 s, past the tag's 1 s: the late
        // confirmation of the select executes nothing.
        {"late beyond the timeout", behaviour(CommandReply::Late, 10000, 3000), IEC104_COMMAND_TIMED_OUT, {SELECT},
         0},
    };
    for (const SboCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case starts station and driver; the others change the behaviour on the same
        // connection, so each must leave the tag free for the next write.
        if (st < 0) {
            startWith(tag("dc", "DO_S", 1101, "Command=\"C_DC_NA_1\" CommandTimeout=\"1\""), c.behaviour);
        } else {
            sim.setCommandBehaviour(st, c.behaviour);
            sim.clearReceived(st);
        }
        // Taken before the write, so that any later increase includes the delayed confirmation.
        const uint64_t framesBefore = sim.stats(st).iFramesOut;
        ASSERT_TRUE(driver->writeTag(0, 2));
        ASSERT_TRUE(waitState(0, c.end)) << "state " << statusOf(0).state;
        const IEC104CommandStatus s = statusOf(0);
        EXPECT_EQ(s.cause, c.cause);
        EXPECT_EQ(s.negative, c.cause != 0 ? 1 : 0);
        if (c.behaviour.reply == CommandReply::Late) {
            // The late confirmation of the select arrives and changes nothing.
            ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(st).iFramesOut > framesBefore; }, DEADLINE));
            // Leaves the driver time to handle the confirmation, and a wrongly sent execute time
            // to show up in the list compared next.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::vector<std::string> got;
        for (const auto& a : commandsReceived()) got.push_back(toHex(a));
        EXPECT_EQ(got, c.asdus);
        EXPECT_EQ(statusOf(0).state, c.end);
    }
    // Late but within the timeout: confirmed and terminated.
    sim.setCommandBehaviour(st, behaviour(CommandReply::Late, 10000, 200));
    sim.clearReceived(st);
    ASSERT_TRUE(driver->writeTag(0, 1));
    EXPECT_TRUE(waitState(0, IEC104_COMMAND_TERMINATED)) << "state " << statusOf(0).state;
    EXPECT_EQ(commandsReceived().size(), 2u);
}

TEST_F(PluginCommands, LinkLossAfterTheExecuteLeftIsOutcomeUnknownAndNeverResent) {
    startWith(tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\""), behaviour(CommandReply::Silent));
    ASSERT_TRUE(driver->writeTag(0, 1));
    ASSERT_TRUE(SimServer::waitUntil([&] { return commandsReceived().size() == 1; }, DEADLINE));
    const uint64_t connections = sim.stats(st).connections;
    sim.dropConnection(st);
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_OUTCOME_UNKNOWN));
    EXPECT_FALSE(driver->writeTag(0, 1));
    // Reconnected (after the 5 s delay) and interrogated: the command is not sent again.
    const uint64_t interrogations = sim.stats(st).interrogations;
    ASSERT_TRUE(SimServer::waitUntil(
        [&] { return sim.stats(st).connections > connections && sim.stats(st).interrogations > interrogations; },
        std::chrono::seconds(15)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(commandsReceived().size(), 1u);
    EXPECT_EQ(statusOf(0).state, IEC104_COMMAND_OUTCOME_UNKNOWN);
    sim.setCommandBehaviour(st, behaviour(CommandReply::Execute));
    ASSERT_TRUE(driver->writeTag(0, 0));
    EXPECT_TRUE(waitState(0, IEC104_COMMAND_TERMINATED));
    EXPECT_EQ(commandsReceived().size(), 2u);
}

CommandBehaviour lateFirst(CommandReply then, uint32_t lateMs) {
    CommandBehaviour b;
    b.reply = then;
    b.lateCommands = 1;
    b.lateMs = lateMs;
    return b;
}

TEST_F(PluginCommands, ALateConfirmationOfAnEndedCommandConfirmsNotTheNext) {
    // The first command (on) is executed but answered 4.5 s late, past its
    // 3 s; the next (off), written when the first has ended, is refused, and
    // its refusal comes right behind the late confirmation and termination of
    // the first, within its own 3 s.
    startWith(tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\" CommandTimeout=\"3\""),
              lateFirst(CommandReply::Refuse, 4500));
    ASSERT_TRUE(driver->writeTag(0, 1));
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_OUTCOME_UNKNOWN)) << "state " << statusOf(0).state;
    ASSERT_TRUE(driver->writeTag(0, 0));
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_REFUSED)) << "state " << statusOf(0).state;
    const IEC104CommandStatus s = statusOf(0);
    EXPECT_EQ(s.value, 0.0);
    EXPECT_EQ(s.cause, 7);
    EXPECT_EQ(s.negative, 1);
    EXPECT_EQ(commandsReceived().size(), 2u);
    driver->stop();
    const std::string text = out->text();
    EXPECT_NE(text.find("[RTU] Command sc (C_SC_NA_1 IOA 1001): late reply (cause 7) of an ended command, absorbed"),
              std::string::npos);
    EXPECT_EQ(text.find("Unexpected command reply"), std::string::npos);
}

TEST_F(PluginCommands, ALateSelectConfirmationReleasesNotTheNextExecute) {
    // Select #1 (on) is answered 4.5 s late, past its 3 s; select #2 (off) is
    // confirmed right behind it. The execute of #2 waits for #2's own confirmation.
    startWith(tag("dc", "DO_S", 1101, "Command=\"C_DC_NA_1\" CommandTimeout=\"3\""),
              lateFirst(CommandReply::Execute, 4500));
    ASSERT_TRUE(driver->writeTag(0, 2));
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_TIMED_OUT)) << "state " << statusOf(0).state;
    ASSERT_TRUE(driver->writeTag(0, 1));
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_TERMINATED)) << "state " << statusOf(0).state;
    std::vector<std::string> got;
    for (const auto& a : commandsReceived()) got.push_back(toHex(a));
    EXPECT_EQ(got, (std::vector<std::string>{"2E 01 06 00 01 00 4D 04 00 82", "2E 01 06 00 01 00 4D 04 00 81",
                                             "2E 01 06 00 01 00 4D 04 00 01"}));
    driver->stop();
    const std::string text = out->text();
    EXPECT_NE(text.find("[RTU] Command dc (C_DC_NA_1 IOA 1101): late reply (cause 7 select) of an ended command, "
                        "absorbed"),
              std::string::npos);
    EXPECT_EQ(text.find("Unexpected command reply"), std::string::npos);
}

TEST_F(PluginCommands, RepliesWithTheTestBitConfirmNothing) {
    CommandBehaviour b;
    b.testBit = true;
    startWith(tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\" CommandTimeout=\"1\""), b);
    ASSERT_TRUE(driver->writeTag(0, 1));
    ASSERT_TRUE(waitState(0, IEC104_COMMAND_OUTCOME_UNKNOWN)) << "state " << statusOf(0).state;
    driver->stop();
    EXPECT_NE(out->text().find("[RTU] Command reply with the test bit set: C_SC_NA_1 IOA 1001 cause 7"),
              std::string::npos);
}

TEST_F(PluginCommands, ADriverStopIsWordedAsAStop) {
    startWith(tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\""), behaviour(CommandReply::Silent));
    ASSERT_TRUE(driver->writeTag(0, 1));
    ASSERT_TRUE(SimServer::waitUntil([&] { return commandsReceived().size() == 1; }, DEADLINE));
    driver->stop();
    const std::string text = out->text();
    EXPECT_NE(text.find("[RTU] Command sc (C_SC_NA_1 IOA 1001) value 1: outcome unknown: the driver stopped after the "
                        "execute was sent"),
              std::string::npos);
    EXPECT_EQ(text.find("link"), std::string::npos);
}

TEST_F(PluginCommands, CommandWhileTenThousandValuesPerSecondArrive) {
    std::vector<SimPoint> points = {point(1, 1001, 0)};
    StationConfig c;
    c.commonAddress = 1;
    c.points = points;
    // 40000 objects at 10000 per second last about 4 s. They cycle through addresses 7000 to 7099,
    // and tag f sits on the last.
    c.stream.objects = 40000;
    c.stream.ratePerSecond = 10000;
    c.stream.ioaFirst = 7000;
    c.stream.ioaCount = 100;
    std::string error;
    st = sim.addStation(c, &error);
    ASSERT_GE(st, 0) << error;
    ASSERT_TRUE(sim.start());
    cfg.emplace(configFile(sim.port(st), tag("sc", "DO", 1001, "Command=\"C_SC_NA_1\"") + tag("f", "FI", 7099)));
    ASSERT_TRUE(driver->start(cfg->path()));
    // Past 5000 objects the stream has run for about half a second, which leaves some 3.5 s for
    // the ten commands.
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(st).streamObjectsSent > 5000; }, DEADLINE));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Alternating 1 and 0, starting from a point at 0, makes each write a change, so the wait
        // for the returned value cannot be met by the previous one.
        const double v = i % 2 == 0 ? 1 : 0;
        ASSERT_TRUE(driver->writeTag(0, v));
        ASSERT_TRUE(waitState(0, IEC104_COMMAND_TERMINATED)) << statusOf(0).state;
        EXPECT_TRUE(SimServer::waitUntil([&] { return valueOf(0) == v; }, DEADLINE));
    }
    // If the stream had already ended, the commands would have run on an idle link and the test
    // would prove nothing about load.
    EXPECT_FALSE(sim.stats(st).streamDone) << "the commands did not run beside the stream";
    EXPECT_EQ(commandsReceived().size(), 10u);
    EXPECT_EQ(sim.stats(st).sequenceErrors, 0u);
}

TEST_F(PluginCommands, ConcurrentWritesSendEachCommandExactlyOnce) {
    // The outstation stays silent, so every command stays pending for its
    // 1 s (and then ends with its outcome unknown): of all the writes of one round, exactly one per tag is accepted,
    // and exactly one frame per tag reaches the outstation.
    std::string tags;
    std::vector<SimPoint> points;
    constexpr int TAGS = 16;
    for (int i = 0; i < TAGS; ++i) {
        tags += tag("c" + std::to_string(i), "DO", 1001 + i, "Command=\"C_SC_NA_1\" CommandTimeout=\"1\"");
        points.push_back(point(1, 1001 + i, 0));
    }
    startWith(tags, behaviour(CommandReply::Silent), "", points);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sim.clearReceived(st);
        std::atomic<int> go{0};
        std::atomic<int> accepted[TAGS] = {};
        std::vector<std::thread> threads;
        {
            CaptureFd refusals(2);  // seven "still pending" lines per tag
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    while (go.load() == 0) {
                    }
                    for (int i = 0; i < TAGS; ++i) {
                        const int index = (i + t) % TAGS;
                        if (driver->writeTag(index, round % 2 == 0 ? 1 : 0)) accepted[index].fetch_add(1);
                    }
                });
            go.store(1);
            for (auto& th : threads) th.join();
        }
        for (int i = 0; i < TAGS; ++i) EXPECT_EQ(accepted[i].load(), 1) << "tag " << i;
        ASSERT_TRUE(SimServer::waitUntil([&] { return commandsReceived().size() >= TAGS; }, DEADLINE));
        for (int i = 0; i < TAGS; ++i) EXPECT_TRUE(waitState(i, IEC104_COMMAND_OUTCOME_UNKNOWN)) << "tag " << i;
        std::vector<int> perIoa(TAGS, 0);
        for (const auto& a : commandsReceived()) {
            const uint32_t ioa = a[6] | a[7] << 8 | a[8] << 16;
            ASSERT_GE(ioa, 1001u);
            ASSERT_LT(ioa, 1001u + TAGS);
            ++perIoa[ioa - 1001];
            EXPECT_EQ(a[9], round % 2 == 0 ? 1 : 0);
        }
        for (int i = 0; i < TAGS; ++i) EXPECT_EQ(perIoa[i], 1) << "IOA " << 1001 + i;
    }
}

TEST_F(PluginCommands, ClockSyncAndCounterInterrogation) {
    std::vector<SimPoint> points = {point(1, 1001, 0), point(15, 4001, 123456), point(15, 4002, -7)};
    startWith(tag("t1", "AI", 4001) + tag("t2", "AI", 4002), {},
              "<ClockSync interval=\"1\"/><CounterInterrogation interval=\"1\" qualifier=\"5\"/>", points);
    // Synchronised at data transfer start and then each second; counters come each second.
    ASSERT_TRUE(SimServer::waitUntil(
        [&] {
            int clocks = 0, counters = 0;
            for (const ReceivedApdu& r : sim.received(st)) {
                // 22 octets are six of frame header, six of ASDU header, three of address and
                // seven of time; type 103 is clock synchronisation. The counter interrogation,
                // type 101, has one qualifier octet instead of the time, so 16 in total with the
                // configured 5 last.
                if (r.octets.size() == 22 && r.octets[6] == 103) ++clocks;
                if (r.octets.size() == 16 && r.octets[6] == 101 && r.octets[15] == 5) ++counters;
            }
            // Three clock frames are the one at the start plus two from the cycle, so a single
            // synchronisation cannot pass.
            return clocks >= 3 && counters >= 2;
        },
        DEADLINE));
    EXPECT_TRUE(SimServer::waitUntil([&] { return valueOf(0) == 123456 && valueOf(1) == -7; }, DEADLINE))
        << valueOf(0) << " " << valueOf(1);
    // Stopped before the log is read, so that no more lines are being added while it is searched.
    driver->stop();
    const std::string text = out->text();
    EXPECT_NE(text.find("[INFO] [TID:"), std::string::npos);
    EXPECT_NE(text.find("[RTU] Clock synchronisation confirmed"), std::string::npos);
    EXPECT_NE(text.find("[RTU] Counter interrogation confirmed"), std::string::npos);
    EXPECT_NE(text.find("[RTU] Counter interrogation terminated"), std::string::npos);
    EXPECT_EQ(text.find("P/N bit set"), std::string::npos);
}

}  // namespace
