// Process values through the plug-in as a host sees them: the driver is
// loaded with dlopen, started on a configuration file and read through
// IDDriver::readTag, against simulated outstations on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/Hex.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

// CP56Time2a carries local time; in UTC its fields name one exact instant.
// Set before main, while no thread can be reading the environment.
const bool kUtcZone = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// D5 DD 22 0C 11 05 18: 2024-05-17 12:34:56.789.
constexpr const char* FIXED_CP56 = "D5 DD 22 0C 11 05 18";
constexpr int64_t FIXED_CP56_MS = 1715949296789;
// Normalized values are single-precision quotients, widened.
constexpr double NVA_HALF = 0.5000045895576477f;       // NVA 0x4000
constexpr double NVA_MINUS_ONE = -1.0000091791152954f;  // NVA 0x8000

constexpr std::chrono::seconds DEADLINE{5};
// No periodic interrogation during a test: values come from the one after
// STARTDT con and from what a test sends.
constexpr int GI_INTERVAL_S = 255;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SimPoint point(uint8_t type, uint32_t ioa, double value, uint8_t quality = 0) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    p.quality = quality;
    return p;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What one tag must hold: value and quality exactly, the time within
// [tsMin, tsMax] (equal bounds for a time tag from the wire).
struct TagExpect {
    double value = 0.0;
    uint8_t quality = 0;
    int64_t tsMin = 0, tsMax = 0;
};

// Standard output is captured for the whole test: the driver's lifecycle
// and log lines are part of what is checked. On a failure the captured lines
// other than DEBUG log lines are shown. Standard error is left alone, so a
// sanitizer's report is never swallowed.
class PluginData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        out.emplace(1);
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        driver = nullptr;
        sim.stop();
        const std::string text = output();
        if (HasFailure())
            for (const auto& l : lines(text))
                if (!l.empty() && !contains(l, "] [DEBUG] [")) std::fprintf(stderr, "  | %s\n", l.c_str());
    }
    // Standard output so far; ends its capture.
    std::string output() { return out ? out->text() : std::string(); }

    int addStation(uint16_t commonAddress, std::vector<SimPoint> points, Fault fault = Fault::None) {
        StationConfig c;
        c.commonAddress = commonAddress;
        c.points = std::move(points);
        c.fault = fault;
        std::string error;
        int st = sim.addStation(c, &error);
        EXPECT_GE(st, 0) << error;
        return st;
    }

    std::optional<ExternTagData> read(int index) {
        ExternTagData d{};
        if (driver->readTag(index, &d) != 0) return std::nullopt;
        return d;
    }
    static bool holds(const ExternTagData& d, const TagExpect& e) {
        return d.value == e.value && d.quality == e.quality && d.timestamp >= e.tsMin && d.timestamp <= e.tsMax;
    }
    // Polls until every tag holds its expectation; at the deadline, names the
    // first tag that does not.
    ::testing::AssertionResult waitForTags(const std::vector<std::pair<int, TagExpect>>& wanted) {
        auto firstMismatch = [&]() -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                auto d = read(wanted[i].first);
                if (!d || !holds(*d, wanted[i].second)) return i;
            }
            return std::nullopt;
        };
        if (SimServer::waitUntil([&] { return !firstMismatch(); }, DEADLINE)) return ::testing::AssertionSuccess();
        const auto i = firstMismatch();
        if (!i) return ::testing::AssertionSuccess();
        const auto& [index, e] = wanted[*i];
        const auto d = read(index);
        auto r = ::testing::AssertionFailure() << "host index " << index << " wants value " << e.value << " quality "
                                               << int(e.quality) << " time in [" << e.tsMin << ", " << e.tsMax << "]";
        if (d) r << "; holds value " << d->value << " quality " << int(d->quality) << " time " << d->timestamp;
        return r;
    }
    void expectAll(const std::vector<TagExpect>& model) {
        for (std::size_t i = 0; i < model.size(); ++i) {
            SCOPED_TRACE("host index " + std::to_string(i));
            auto d = read(static_cast<int>(i));
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->value, model[i].value);
            EXPECT_EQ(d->quality, model[i].quality);
            EXPECT_GE(d->timestamp, model[i].tsMin);
            EXPECT_LE(d->timestamp, model[i].tsMax);
        }
    }

    PluginHost host;
    SimServer sim;
    std::optional<CaptureFd> out;
    IDDriver* driver = nullptr;
};

// Two outstations whose IOAs coincide, with their tags alternating in the
// file: A100, B100, A101, B101, ... A105, B105, then A999 that no station has.
class TwoStations : public PluginData {
protected:
    static constexpr int TAG_COUNT = 13;
    static int indexOf(int station, uint32_t ioa) { return static_cast<int>(ioa - 100) * 2 + station; }

    void SetUp() override {
        PluginData::SetUp();
        a = addStation(1, {point(13, 100, 12.5), point(1, 101, 1, 0x20), point(3, 102, 2, 0x80),
                           point(11, 103, -1234, 0x01), point(9, 104, 0.5, 0x10), point(36, 105, 3.25)});
        b = addStation(2, {point(13, 100, -40.75, 0x40), point(1, 101, 0, 0x80), point(3, 102, 1),
                           point(11, 103, 32767), point(9, 104, -1.0), point(35, 105, 77, 0x20)});
        ASSERT_TRUE(sim.start());
        std::vector<TestTag> tags;
        for (unsigned ioa = 100; ioa <= 105; ++ioa) {
            tags.push_back({"A" + std::to_string(ioa), ioa == 101 ? "DI" : "AI", 1, ioa});
            tags.push_back({"B" + std::to_string(ioa), ioa == 102 ? "DPI" : "FI", 2, ioa});
        }
        tags.push_back({"A999", "AI", 1, 999});
        cfg.emplace(configXml({{1, "A", "127.0.0.1", sim.port(a), 1, GI_INTERVAL_S},
                               {2, "B", "127.0.0.1", sim.port(b), 2, GI_INTERVAL_S}},
                              tags));
        startMs = nowMs();
        ASSERT_TRUE(driver->start(cfg->path()));
        // Value and quality by host index, A and B alternating.
        const std::vector<std::pair<double, uint8_t>> gi = {
            {12.5, 0},        {-40.75, 0x40},      // IOA 100, float
            {1, 0x20},        {0, 0x80},           // IOA 101, single point
            {2, 0x80},        {1, 0},              // IOA 102, double point
            {-1234, 0x01},    {32767, 0},          // IOA 103, scaled
            {NVA_HALF, 0x10}, {NVA_MINUS_ONE, 0},  // IOA 104, normalized
            {3.25, 0},        {77, 0x20},          // IOA 105, time-tagged types, interrogated without time
        };
        std::vector<std::pair<int, TagExpect>> wanted;
        for (std::size_t i = 0; i < gi.size(); ++i)
            wanted.push_back({static_cast<int>(i), {gi[i].first, gi[i].second, startMs, INT64_MAX}});
        ASSERT_TRUE(waitForTags(wanted)) << "no complete interrogation answer within the deadline";
        // Interrogated data carry no time tag: every tag got its receive time.
        const int64_t seen = nowMs();
        for (auto& [index, e] : wanted) {
            e.tsMax = seen;
            model.push_back(e);
        }
        model.push_back(TagExpect{});  // A999
    }

    int a = -1, b = -1;
    std::optional<TempFile> cfg;
    int64_t startMs = 0;
    std::vector<TagExpect> model;  // by host index
};

TEST_F(TwoStations, InterrogationAnswersLandInTheirOwnStationsTags) {
    expectAll(model);
    EXPECT_FALSE(read(TAG_COUNT).has_value());

    // Each station was interrogated with its own common address.
    for (auto [st, ca] : {std::pair<int, const char*>{a, "01 00"}, {b, "02 00"}}) {
        SCOPED_TRACE("station with common address " + std::string(ca));
        bool sent = false;
        for (const ReceivedApdu& apdu : sim.received(st))
            if (apdu.octets.size() == 16 && toHex({apdu.octets.begin() + 6, apdu.octets.end()}) ==
                                                std::string("64 01 06 00 ") + ca + " 00 00 00 14")
                sent = true;
        EXPECT_TRUE(sent);
        EXPECT_EQ(sim.stats(st).interrogations, 1u);
        EXPECT_EQ(sim.stats(st).sequenceErrors, 0u);
    }
}

// One spontaneous transmission and the tags it must change; every other tag
// must keep what it held.
struct SpontaneousCase {
    const char* what;
    int station;          // 0: A, 1: B
    std::string asduHex;  // sent as it is; empty: the simulator's own point is set and sent
    uint32_t ioa;
    double setValue;
    // Timestamp bounds 0/0: between sending and seeing it (the receive time,
    // or the simulator's time tag of now).
    std::vector<std::pair<int, TagExpect>> changes;
};

TEST_F(TwoStations, SpontaneousValuesReachOnlyTheirTag) {
    const std::string t = FIXED_CP56;
    const int64_t T = FIXED_CP56_MS;
    const std::vector<SpontaneousCase> cases = {
        {"float set in the simulator", 0, "", 100, 99.5, {{indexOf(0, 100), {99.5, 0}}}},
        {"scaled with time set in the simulator (time tag of now)", 1, "", 105, 12, {{indexOf(1, 105), {12, 0x20}}}},
        {"single point with time", 0, "1E 01 03 00 01 00 65 00 00 90 " + t, 0, 0, {{indexOf(0, 101), {0, 0x90, T, T}}}},
        {"double point with time", 1, "1F 01 03 00 02 00 66 00 00 42 " + t, 0, 0, {{indexOf(1, 102), {2, 0x40, T, T}}}},
        {"scaled with time", 0, "23 01 03 00 01 00 67 00 00 FF FF 01 " + t, 0, 0, {{indexOf(0, 103), {-1, 0x01, T, T}}}},
        {"normalized with time", 1, "22 01 03 00 02 00 68 00 00 00 40 00 " + t, 0, 0,
         {{indexOf(1, 104), {NVA_HALF, 0, T, T}}}},
        {"float with time", 0, "24 01 03 00 01 00 69 00 00 00 00 80 3F 00 " + t, 0, 0,
         {{indexOf(0, 105), {1.0, 0, T, T}}}},
        {"float sequence of two from IOA 100", 1, "0D 82 03 00 02 00 64 00 00 00 00 80 3F 00 00 00 00 C0 10", 0, 0,
         {{indexOf(1, 100), {1.0, 0}}, {indexOf(1, 101), {-2.0, 0x10}}}},
        {"normalized, periodic", 0, "09 01 01 00 01 00 68 00 00 00 80 00", 0, 0, {{indexOf(0, 104), {NVA_MINUS_ONE, 0}}}},
    };
    for (const SpontaneousCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int st = c.station == 0 ? a : b;
        const int64_t before = nowMs();
        if (c.asduHex.empty())
            ASSERT_TRUE(sim.setPoint(st, c.ioa, c.setValue));
        else
            ASSERT_TRUE(sim.sendAsdu(st, hexBytes(c.asduHex)));
        std::vector<std::pair<int, TagExpect>> wanted = c.changes;
        for (auto& [index, e] : wanted)
            if (e.tsMax == 0) e.tsMin = before, e.tsMax = INT64_MAX;
        ASSERT_TRUE(waitForTags(wanted)) << "not seen within the deadline";
        const int64_t seen = nowMs();
        for (auto [index, e] : wanted) {
            if (e.tsMax == INT64_MAX) e.tsMax = seen;
            model[static_cast<std::size_t>(index)] = e;
        }
        expectAll(model);
    }
    EXPECT_EQ(sim.stats(a).sequenceErrors + sim.stats(b).sequenceErrors, 0u);
}

// A station behind the same connection with another common address must not
// write our tags; SlaveAddress 65535 takes every address.
TEST_F(PluginData, CommonAddressOtherThanTheSlaveAddressIsDropped) {
    const int a = addStation(1, {point(13, 100, 12.5), point(13, 101, 0)}, Fault::WrongCommonAddress);
    const int g = addStation(7, {point(13, 100, -3.5, 0x40)}, Fault::WrongCommonAddress);
    ASSERT_TRUE(sim.start());
    TempFile cfg(configXml({{1, "A", "127.0.0.1", sim.port(a), 1, GI_INTERVAL_S},
                            {2, "G", "127.0.0.1", sim.port(g), 65535, GI_INTERVAL_S}},
                           {{"A100", "FI", 1, 100}, {"A101", "FI", 1, 101}, {"G100", "FI", 2, 100}}));
    const int64_t startMs = nowMs();
    ASSERT_TRUE(driver->start(cfg.path()));

    ASSERT_TRUE(waitForTags({{2, {-3.5, 0x40, startMs, INT64_MAX}}})) << "the global address took nothing";
    // A's interrogation answer (address 2) is on the wire; what follows it on
    // the same connection with the right address shows it has been handled.
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(a).interrogations == 1; }, DEADLINE));
    ASSERT_TRUE(sim.setFault(a, Fault::None));
    ASSERT_TRUE(sim.setPoint(a, 101, 8.25));
    ASSERT_TRUE(waitForTags({{1, {8.25, 0, startMs, INT64_MAX}}}));
    auto untouched = read(0);
    ASSERT_TRUE(untouched.has_value());
    EXPECT_EQ(untouched->value, 0.0);
    EXPECT_EQ(untouched->quality, 0);
    EXPECT_EQ(untouched->timestamp, 0);

    driver->stop();
    // The activation confirmation, floats and termination all carry address
    // 2: the first gets the line naming the connection, the rest within
    // 10 s are held back (counted by the next line).
    std::vector<std::string> wrong;
    for (const auto& l : lines(output()))
        if (contains(l, "Wrong Common Address")) wrong.push_back(l);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_TRUE(contains(wrong[0], "] [IEC104Master] [ERROR] [TID:")) << wrong[0];
    EXPECT_TRUE(endsWith(wrong[0], "] [A] Wrong Common Address : 2 (expected 1) for Type ID: 100")) << wrong[0];
}

// A new start serves the new configuration's tags at 0..n-1; a failed start
// keeps the last table and its values readable.
TEST_F(PluginData, NewStartServesTheNewTagsAndAFailedStartKeepsThem) {
    const int a = addStation(1, {point(13, 100, 12.5), point(13, 101, 13.5), point(13, 102, 14.5)});
    const int c = addStation(3, {point(11, 100, -7), point(11, 200, 300, 0x20)});
    ASSERT_TRUE(sim.start());
    TempFile first(configXml({{1, "A", "127.0.0.1", sim.port(a), 1, GI_INTERVAL_S}},
                             {{"A100", "AI", 1, 100}, {"A101", "AI", 1, 101}, {"A102", "AI", 1, 102}}));
    TempFile second(configXml({{5, "C", "127.0.0.1", sim.port(c), 3, GI_INTERVAL_S}},
                              {{"C200", "AIS", 5, 200}, {"C100", "AIS", 5, 100}}));

    ASSERT_TRUE(driver->start(first.path()));
    ASSERT_TRUE(waitForTags({{0, {12.5, 0, 1, INT64_MAX}}, {1, {13.5, 0, 1, INT64_MAX}}, {2, {14.5, 0, 1, INT64_MAX}}}));
    driver->stop();
    EXPECT_TRUE(SimServer::waitUntil([&] { return !sim.stats(a).connected; }, DEADLINE)) << "the first run's socket";

    const int64_t secondStart = nowMs();
    ASSERT_TRUE(driver->start(second.path()));
    ASSERT_TRUE(waitForTags({{0, {300, 0x20, secondStart, INT64_MAX}}, {1, {-7, 0, secondStart, INT64_MAX}}}))
        << "host indices 0 and 1 must be the new run's tags";
    const auto c200 = read(0), c100 = read(1);
    EXPECT_FALSE(read(2).has_value()) << "the first run's third tag is gone";
    driver->stop();

    EXPECT_FALSE(driver->start("/tmp/iec104-no-such-config.xml"));
    EXPECT_EQ(driver->status(), "Stopped");
    for (auto [index, was] : {std::pair<int, std::optional<ExternTagData>>{0, c200}, {1, c100}}) {
        SCOPED_TRACE("host index " + std::to_string(index));
        auto now = read(index);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->value, was->value);
        EXPECT_EQ(now->quality, was->quality);
        EXPECT_EQ(now->timestamp, was->timestamp);
    }
    EXPECT_FALSE(read(2).has_value());

    std::vector<std::string> fails;
    for (const auto& l : lines(output()))
        if (l.rfind("Read Tag Fail: ", 0) == 0) fails.push_back(l);
    const std::vector<std::string> expected = {"Read Tag Fail: Tag Index 2", "Read Tag Fail: IEC104 Master Read",
                                               "Read Tag Fail: Tag Index 2", "Read Tag Fail: IEC104 Master Read"};
    EXPECT_EQ(fails, expected);
}

}  // namespace
