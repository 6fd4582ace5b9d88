// The sequence of events end to end: the plug-in loaded with dlopen, started
// on a configuration file, against the simulator sending a burst of changes
// of one point at full speed; host threads read the stream with cursors of
// their own and compare every record with the simulator's record of what it
// sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EventBurst.h"
#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

// CP56Time2a carries local time; in UTC its fields name one exact instant.
const bool kUtcZone = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t CHANGES = 20000;  // the same paths, at a pace the sanitizers allow
#else
constexpr uint64_t CHANGES = 200000;
#endif
constexpr uint32_t BURST_IOA = 5;
constexpr std::chrono::seconds DEADLINE{120};

using OpenFn = int (*)(uint32_t);
using CloseFn = int (*)();
using CursorFn = int (*)(IEC104EventCursor*, int);
using ReadFn = int (*)(IEC104EventCursor*, IEC104Event*, int);

// What one reader made of the stream: the burst's records checked one by
// one against the simulator's record, the gaps added up.
struct ReaderTally {
    uint64_t values = 0;   // burst records received, each right
    uint64_t missed = 0;   // records reported missed
    uint64_t gaps = 0;
    uint64_t wrong = 0;    // a record not what the simulator sent, or out of place
    std::string firstWrong;
    bool reachedEnd = false;
};

class PluginEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        eventsOpen = reinterpret_cast<OpenFn>(host.symbol("iec104_events_open"));
        eventsClose = reinterpret_cast<CloseFn>(host.symbol("iec104_events_close"));
        eventsCursor = reinterpret_cast<CursorFn>(host.symbol("iec104_events_cursor"));
        eventsRead = reinterpret_cast<ReadFn>(host.symbol("iec104_events_read"));
        ASSERT_TRUE(eventsOpen && eventsClose && eventsCursor && eventsRead);
        out.emplace(1);
        StationConfig c;
        c.commonAddress = 1;
        c.utcTime = true;
        SimPoint p;
        p.name = "breaker";
        p.type = 30;
        p.ioa = BURST_IOA;
        p.value = 0;
        c.points.push_back(p);
        std::string error;
        station = sim.addStation(c, &error);
        ASSERT_GE(station, 0) << error;
        ASSERT_TRUE(sim.start());
        driver = host.create();
        cfg.emplace(configXml({{1, "North", "127.0.0.1", sim.port(station), 1, 255}},
                              {{"other", "AI", 1, 4}, {"breaker", "DIS", 1, BURST_IOA}}));
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        sim.stop();
        if (out) out->text();
        eventsClose();
    }

    // Starts the driver and reads what came before the burst (link, interrogation):
    // returns the sequence number the burst's first record will have.
    uint64_t startAndSettle(IEC104EventCursor& cursor) {
        EXPECT_TRUE(driver->start(cfg->path()));
        IEC104Event e[64];
        e[0].size = sizeof(IEC104Event);
        bool interrogated = false;
        SimServer::waitUntil(
            [&] {
                const int n = eventsRead(&cursor, e, 64);
                for (int i = 0; i < n; ++i) interrogated = interrogated || (e[i].kind == IEC104_EVENT_VALUE && e[i].cot == 20);
                return interrogated && sim.stats(station).interrogations > 0;
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(interrogated);
        // The interrogation's termination carries no record; nothing else comes until the burst.
        while (eventsRead(&cursor, e, 64) > 0) {
        }
        return cursor.next;
    }

    // Reads until the burst's last record (or a gap over it) every `pause`, up to DEADLINE.
    ReaderTally readBurst(IEC104EventCursor cursor, uint64_t firstSeq, const std::vector<EventBurst::Change>& sent,
                          std::chrono::milliseconds pause, int hostIndex) {
        ReaderTally t;
        std::vector<IEC104Event> buffer(4096);
        const uint64_t lastSeq = firstSeq + CHANGES - 1;
        uint64_t expectSeq = cursor.next;
        const auto until = std::chrono::steady_clock::now() + DEADLINE;
        const auto wrong = [&](const IEC104Event& e, const char* why) {
            if (t.wrong++ == 0)
                t.firstWrong = std::string(why) + " at seq " + std::to_string(e.seq) + " kind " +
                               std::to_string(e.kind) + " value " + std::to_string(e.value) + " time " +
                               std::to_string(e.time_tag_ms);
        };
        while (!t.reachedEnd && std::chrono::steady_clock::now() < until) {
            buffer[0].size = sizeof(IEC104Event);
            const int n = eventsRead(&cursor, buffer.data(), static_cast<int>(buffer.size()));
            if (n < 0) break;
            for (int i = 0; i < n; ++i) {
                const IEC104Event& e = buffer[static_cast<std::size_t>(i)];
                if (e.seq != expectSeq) wrong(e, "sequence broken");
                if (e.kind == IEC104_EVENT_GAP) {
                    ++t.gaps;
                    t.missed += e.missed;
                    expectSeq = e.seq + e.missed;
                } else {
                    expectSeq = e.seq + 1;
                    if (e.seq < firstSeq || e.seq > lastSeq) {
                        wrong(e, "a record outside the burst");
                        continue;
                    }
                    const EventBurst::Change& s = sent[e.seq - firstSeq];
                    if (e.kind != IEC104_EVENT_VALUE || e.ioa != s.ioa || e.value != s.value || e.has_time_tag != 1 ||
                        e.time_invalid != 0 || e.time_tag_ms != s.timeTagMs || e.cot != 3 || e.type_id != 30 ||
                        e.host_index != hostIndex || e.connection != 0)
                        wrong(e, "not what was sent");
                    else
                        ++t.values;
                }
                if (expectSeq > lastSeq) t.reachedEnd = true;
            }
            if (n == 0 || pause.count() > 0) std::this_thread::sleep_for(pause.count() > 0 ? pause : std::chrono::milliseconds(1));
        }
        return t;
    }

    PluginHost host;
    SimServer sim;
    int station = -1;
    std::optional<CaptureFd> out;
    std::optional<TempFile> cfg;
    IDDriver* driver = nullptr;
    OpenFn eventsOpen = nullptr;
    CloseFn eventsClose = nullptr;
    CursorFn eventsCursor = nullptr;
    ReadFn eventsRead = nullptr;
};

BurstConfig fullSpeedBurst() {
    BurstConfig b;
    b.ioa = BURST_IOA;
    b.changes = CHANGES;
    b.type = 30;
    b.perAsdu = 22;  // several changes of the one point in every ASDU
    b.ratePerSecond = 0.0;
    return b;
}

}  // namespace

TEST_F(PluginEvents, EveryChangeAtFullSpeedReachesTwoReadersInOrderWithItsTimeTag) {
    ASSERT_EQ(eventsOpen(1u << 20), 1 << 20);  // room for the whole burst
    IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_EQ(eventsCursor(&cursor, IEC104_EVENTS_FROM_NEXT), 0);
    const uint64_t firstSeq = startAndSettle(cursor);
    EventBurst burst(sim, fullSpeedBurst(), true);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(burst.runOnce(stop));  // queued; the simulator sends as fast as the window allows
    ASSERT_EQ(burst.sent().size(), CHANGES);
    // A reader polling every millisecond and one ten times slower: both see every change.
    ReaderTally fast, slow;
    std::thread slowReader([&] { slow = readBurst(cursor, firstSeq, burst.sent(), std::chrono::milliseconds(10), 1); });
    fast = readBurst(cursor, firstSeq, burst.sent(), std::chrono::milliseconds(1), 1);
    slowReader.join();
    out->text();  // the driver's lines end here: what follows is the test's own report
    for (const ReaderTally* t : {&fast, &slow}) {
        SCOPED_TRACE(t == &slow ? "slow reader" : "fast reader");
        EXPECT_TRUE(t->reachedEnd);
        EXPECT_EQ(t->wrong, 0u) << t->firstWrong;
        EXPECT_EQ(t->values, CHANGES);
        EXPECT_EQ(t->gaps, 0u);
    }
    // The tag holds the last change, as before.
    ExternTagData d{};
    ASSERT_EQ(driver->readTag(1, &d), 0);
    EXPECT_EQ(d.value, burst.sent().back().value);
    EXPECT_EQ(d.timestamp, burst.sent().back().timeTagMs);
}

TEST_F(PluginEvents, ACapacityTooSmallReportsExactlyWhatWasMissedAndTheRestIsRight) {
    ASSERT_EQ(eventsOpen(1024), 1024);
    IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_EQ(eventsCursor(&cursor, IEC104_EVENTS_FROM_NEXT), 0);
    const uint64_t firstSeq = startAndSettle(cursor);
    EventBurst burst(sim, fullSpeedBurst(), true);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(burst.runOnce(stop));
    // A reader at 1 ms goes on while the ring is overwritten; another starts
    // once the first has read the last change, far more than 1,024 records late.
    const ReaderTally keeping = readBurst(cursor, firstSeq, burst.sent(), std::chrono::milliseconds(1), 1);
    const ReaderTally late = readBurst(cursor, firstSeq, burst.sent(), std::chrono::milliseconds(0), 1);
    out->text();  // the driver's lines end here: what follows is the test's own report
    for (const ReaderTally* t : {&keeping, &late}) {
        SCOPED_TRACE(t == &late ? "late reader" : "reader keeping up");
        EXPECT_TRUE(t->reachedEnd);
        EXPECT_EQ(t->wrong, 0u) << t->firstWrong;
        // Every change is either read, and right, or counted as missed.
        EXPECT_EQ(t->values + t->missed, CHANGES);
    }
    // The ring held at least the last 1,024 records when the late reader
    // began (the objects of one ASDU share lines, so it holds more of them),
    // and everything before them came as one gap.
    EXPECT_EQ(late.gaps, 1u);
    EXPECT_GE(late.values, 1024u);
    EXPECT_LT(late.values, CHANGES);
}
