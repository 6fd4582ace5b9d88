// The sequence of events: the ring's order, numbering and missed counts, and
// the records the connection writes from real octets (objects of an ASDU,
// time tags, link changes).
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "AsduPipelineFixture.h"
#include "IEC104MasterPlugin.h"
#include "LinkFixture.h"
#include "iec104/EventStream.h"
#include "iec104/StandbySwitch.h"

namespace {

IEC104Event valueRecord(uint32_t ioa, double value) {
    IEC104Event e{};
    e.kind = IEC104_EVENT_VALUE;
    e.host_index = -1;
    e.connection = 7;
    e.ioa = ioa;
    e.value = value;
    e.arrival_ms = 1000 + ioa;
    return e;
}

// Everything a cursor can read now, in reads of at most `max` records.
std::vector<IEC104Event> readAll(const EventStream& stream, IEC104EventCursor& cursor, int max = 64) {
    std::vector<IEC104Event> out;
    std::vector<IEC104Event> buffer(static_cast<std::size_t>(max));
    for (;;) {
        const int n = stream.read(cursor, buffer.data(), max, sizeof(IEC104Event));
        EXPECT_GE(n, 0);
        if (n <= 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
}

void publishValues(EventStream& stream, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        const IEC104Event e = valueRecord(i, i * 0.5);
        stream.publish(&e, 1);
    }
}

}  // namespace

TEST(EventRing, CapacityIsRoundedToAPowerOfTwoWithinTheLimits) {
    const struct {
        uint64_t asked;
        uint32_t used;
    } cases[] = {{0, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {100000, 131072}};
    for (const auto& c : cases) {
        EventStream stream;
        EXPECT_EQ(stream.open(c.asked), c.used) << c.asked;
    }
}

TEST(EventRing, ReadersSeeEveryRecordInOrderNumberedFromOne) {
    EventStream stream;
    ASSERT_EQ(stream.open(1024), 1024u);
    IEC104EventCursor early{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(early, EventStream::From::Oldest));
    publishValues(stream, 0, 300);
    IEC104EventCursor late{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(late, EventStream::From::Next));
    publishValues(stream, 300, 500);
    // Two readers in reads of different sizes: each sees its records once, in order.
    const std::vector<IEC104Event> all = readAll(stream, early, 7);
    const std::vector<IEC104Event> tail = readAll(stream, late, 64);
    ASSERT_EQ(all.size(), 500u);
    ASSERT_EQ(tail.size(), 200u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].seq, i + 1);
        ASSERT_EQ(all[i].ioa, i);
        ASSERT_EQ(all[i].value, i * 0.5);
        ASSERT_EQ(all[i].size, sizeof(IEC104Event));
        ASSERT_EQ(all[i].connection, 7);
        ASSERT_EQ(all[i].arrival_ms, static_cast<int64_t>(1000 + i));
    }
    for (std::size_t i = 0; i < tail.size(); ++i) ASSERT_EQ(tail[i].seq, 301 + i);
    EXPECT_EQ(stream.read(early, const_cast<IEC104Event*>(all.data()), 1, sizeof(IEC104Event)), 0);
}

TEST(EventRing, AReaderTooFarBehindIsToldExactlyHowManyItMissed) {
    const struct {
        uint32_t written;
        uint64_t missed;
    } cases[] = {{1024, 0}, {1025, 1}, {5000, 5000 - 1024}};
    for (const auto& c : cases) {
        EventStream stream;
        ASSERT_EQ(stream.open(1024), 1024u);
        IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
        ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Oldest));
        publishValues(stream, 0, c.written);
        const std::vector<IEC104Event> got = readAll(stream, cursor);
        std::size_t first = 0;
        if (c.missed != 0) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].kind, IEC104_EVENT_GAP);
            EXPECT_EQ(got[0].seq, 1u);
            EXPECT_EQ(got[0].missed, c.missed);
            first = 1;
        }
        ASSERT_EQ(got.size() - first, 1024u) << c.written;
        // Every record after the gap is whole and in its place.
        for (std::size_t i = first; i < got.size(); ++i) {
            const uint64_t seq = c.missed + (i - first) + 1;
            ASSERT_EQ(got[i].kind, IEC104_EVENT_VALUE);
            ASSERT_EQ(got[i].seq, seq);
            ASSERT_EQ(got[i].ioa, seq - 1);
        }
    }
}

TEST(EventRing, AGapThatFillsTheReadLeavesTheNextRecordForTheNextRead) {
    EventStream stream;
    stream.open(1024);
    IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Oldest));
    publishValues(stream, 0, 1030);
    IEC104Event one{};
    ASSERT_EQ(stream.read(cursor, &one, 1, sizeof one), 1);
    EXPECT_EQ(one.kind, IEC104_EVENT_GAP);
    EXPECT_EQ(one.missed, 6u);
    ASSERT_EQ(stream.read(cursor, &one, 1, sizeof one), 1);
    EXPECT_EQ(one.kind, IEC104_EVENT_VALUE);
    EXPECT_EQ(one.seq, 7u);
}

TEST(EventRing, OpeningsAreCountedAndACursorBelongsToItsOpening) {
    EventStream stream;
    IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
    IEC104Event e{};
    EXPECT_FALSE(stream.initCursor(cursor, EventStream::From::Next));
    EXPECT_FALSE(stream.close());
    ASSERT_EQ(stream.open(1024), 1024u);
    EXPECT_EQ(stream.open(8192), 1024u);  // open already: kept as it is
    ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Next));
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), 0);  // one opener is left
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), -1);
    publishValues(stream, 0, 5);  // closed: nothing is recorded, nothing breaks
    ASSERT_EQ(stream.open(1024), 1024u);
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), -1);  // a cursor of the earlier opening
    ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Oldest));
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), 0);
    EXPECT_EQ(stream.written(), 0u);
}

TEST(EventRing, ALargerRecordOfALaterHostKeepsItsStride) {
    struct Later {
        IEC104Event event;
        uint64_t appended;
    };
    EventStream stream;
    stream.open(1024);
    IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Oldest));
    publishValues(stream, 0, 3);
    Later records[3];
    for (Later& r : records) r.appended = 0xAA;
    ASSERT_EQ(stream.read(cursor, &records[0].event, 3, sizeof(Later)), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].event.size, sizeof(IEC104Event));
        EXPECT_EQ(records[i].event.seq, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(records[i].appended, 0xAAu);
    }
}

// The records the connection writes into the process's stream.
class ConnectionEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(iec104_events_open(1024), 0);
        cursor.size = sizeof cursor;
        ASSERT_EQ(iec104_events_cursor(&cursor, IEC104_EVENTS_FROM_NEXT), 0);
    }
    void TearDown() override { iec104_events_close(); }
    std::vector<IEC104Event> records() {
        std::vector<IEC104Event> out(256);
        out[0].size = sizeof(IEC104Event);
        const int n = iec104_events_read(&cursor, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(n, 0);
        out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
        return out;
    }
    IEC104EventCursor cursor{};
};

TEST_F(ConnectionEvents, EveryObjectIsOneRecordInTheOrderOfTheAsdu) {
    AsduPipeline p({1, 2});
    const int64_t before = nowMs();
    // Floats, spontaneous: IOA 1 twice (42.5, then 43.0 blocked), IOA 9 (no tag) 1.0, IOA 2 -2.0.
    p.parse("0D 04 03 00 01 00  01 00 00 00 00 2A 42 00  01 00 00 00 00 2C 42 10  09 00 00 00 00 80 3F 00"
            "  02 00 00 00 00 00 C0 00");
    // Then an interrogation answer for IOA 1: its own record, after those.
    p.parse("0D 01 14 00 01 00  01 00 00 00 00 2A 42 00");
    const int64_t after = nowMs();
    const std::vector<IEC104Event> got = records();
    ASSERT_EQ(got.size(), 5u);
    const struct {
        uint32_t ioa;
        double value;
        uint8_t quality;
        uint8_t cot;
        bool tagged;
    } want[] = {{1, 42.5, 0, 3, true}, {1, 43.0, 0x10, 3, true}, {9, 1.0, 0, 3, false}, {2, -2.0, 0, 3, true},
                {1, 42.5, 0, 20, true}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, IEC104_EVENT_VALUE);
        EXPECT_EQ(got[i].seq, got[0].seq + i);
        EXPECT_EQ(got[i].ioa, want[i].ioa);
        EXPECT_EQ(got[i].value, want[i].value);
        EXPECT_EQ(got[i].quality, want[i].quality);
        EXPECT_EQ(got[i].cot, want[i].cot);
        EXPECT_EQ(got[i].type_id, 13);
        EXPECT_EQ(got[i].host_index, want[i].tagged ? static_cast<int32_t>(p.tag(want[i].ioa)->index) : -1);
        EXPECT_EQ(got[i].has_time_tag, 0);
        EXPECT_EQ(got[i].time_tag_ms, 0);
        EXPECT_GE(got[i].arrival_ms, before);
        EXPECT_LE(got[i].arrival_ms, after);
    }
    // The latest value is what it always was: the last object of the address.
    EXPECT_EQ(p.tag(1)->load().cot, 20);
}

TEST_F(ConnectionEvents, TimeTagsToTheMillisecondAndTheirInvalidBit) {
    ScopedTimeZone utc("UTC0");
    AsduPipeline p({5});
    // Type 30 (single point with time): 2026-12-31 12:34:56.789, valid, then the same with IV.
    p.parse("1E 02 03 00 01 00  05 00 00 01 D5 DD 22 0C 1F 0C 1A  05 00 00 00 D5 DD A2 0C 1F 0C 1A");
    std::tm when{};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 31;
    when.tm_hour = 12;
    when.tm_min = 34;
    when.tm_sec = 56;
    const int64_t ms = static_cast<int64_t>(timegm(&when)) * 1000 + 789;
    const std::vector<IEC104Event> got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, 1.0);
    EXPECT_EQ(got[1].value, 0.0);
    for (const IEC104Event& e : got) {
        EXPECT_EQ(e.type_id, 30);
        EXPECT_EQ(e.has_time_tag, 1);
    }
    EXPECT_EQ(got[0].time_tag_ms, ms);
    EXPECT_EQ(got[0].time_invalid, 0);
    // A tag that is not valid has no time: the tag took the time of arrival.
    EXPECT_EQ(got[1].time_tag_ms, 0);
    EXPECT_EQ(got[1].time_invalid, 1);
    EXPECT_EQ(got[1].arrival_ms, p.tag(5)->load().timestamp);
}

TEST_F(ConnectionEvents, RejectedAsdusAndConfirmationsWriteNothing) {
    AsduPipeline p({1});
    p.parse("0D 01 03 00 02 00  01 00 00 00 00 2A 42 00");  // another station's common address
    p.parse("0D 01 2C 00 01 00  01 00 00 00 00 2A 42 00");  // cause 44
    p.parse("64 01 07 00 01 00  00 00 00 14");              // interrogation confirmation
    EXPECT_TRUE(records().empty());
}

TEST(ConnectionEventsClosed, NothingIsRecordedWhileTheStreamIsClosed) {
    AsduPipeline p({1});
    p.parse("0D 01 03 00 01 00  01 00 00 00 00 2A 42 00");
    ASSERT_GT(iec104_events_open(1024), 0);
    IEC104EventCursor cursor{sizeof cursor, 0, 0, 0};
    ASSERT_EQ(iec104_events_cursor(&cursor, IEC104_EVENTS_FROM_OLDEST), 0);
    IEC104Event e{};
    e.size = sizeof e;
    EXPECT_EQ(iec104_events_read(&cursor, &e, 1), 0);
    EXPECT_EQ(iec104_events_close(), 0);
}

class LinkEvents : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        ASSERT_GT(iec104_events_open(1024), 0);
        cursor.size = sizeof cursor;
        ASSERT_EQ(iec104_events_cursor(&cursor, IEC104_EVENTS_FROM_NEXT), 0);
        A::running(*h) = true;
        A::onConnected(*h, T0);
    }
    void TearDown() override {
        iec104_events_close();
        LinkFixture::TearDown();
    }
    std::vector<IEC104Event> records() {
        std::vector<IEC104Event> out(16);
        out[0].size = sizeof(IEC104Event);
        const int n = iec104_events_read(&cursor, out.data(), static_cast<int>(out.size()));
        out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
        return out;
    }
    IEC104EventCursor cursor{};
};

TEST_F(LinkEvents, DataTransferStartedThenValuesThenTheLossWhenNtIsSet) {
    A::sendActFrame(*h, 0x07, T0);
    feed("68 04 0B 00 00 00", T0);  // STARTDT con
    feed("68 12 00 00 00 00  0D 01 03 00 01 00  01 00 00  00 00 2A 42 00", T0);
    A::disconnectSocket(*h);  // the peer closed the link
    const std::vector<IEC104Event> got = records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, IEC104_EVENT_LINK);
    EXPECT_EQ(got[0].code, IEC104_LINK_DATA_TRANSFER_STARTED);
    EXPECT_EQ(got[1].kind, IEC104_EVENT_VALUE);
    EXPECT_EQ(got[1].value, 42.5);
    EXPECT_EQ(got[2].kind, IEC104_EVENT_LINK);
    EXPECT_EQ(got[2].code, IEC104_LINK_LOST);
    EXPECT_EQ(got[2].quality, 0x40);
    EXPECT_EQ(tags->getTagByIOA(1)->load().quality, 0x40);
    EXPECT_EQ(got[1].host_index, static_cast<int32_t>(tags->getTagByIOA(1)->index));
    EXPECT_EQ(got[0].host_index, -1);
    EXPECT_EQ(got[2].host_index, -1);
    // A close before data transfer is no link loss.
    connectPair();
    A::onConnected(*h, T0);
    A::disconnectSocket(*h);
    EXPECT_TRUE(records().empty());
}

// Going to standby stops data transfer on a link that stays: the record is
// the stop, not a loss, though the tags get NT as with one.
TEST_F(LinkEvents, StandbyStopsDataTransferWithoutALinkLoss) {
    StandbySwitch standby;
    A::info(*h).standby = &standby;
    A::sendActFrame(*h, 0x07, T0);
    A::startDtSent(*h) = true;
    feed("68 04 0B 00 00 00", T0);  // STARTDT con
    feed("68 12 00 00 00 00  0D 01 03 00 01 00  01 00 00  00 00 2A 42 00", T0);
    ASSERT_EQ(tags->getTagByIOA(1)->load().quality, 0);
    standby.set(true);
    A::followStandby(*h, T0);
    feed("68 04 23 00 00 00", T0);  // STOPDT con
    const std::vector<IEC104Event> got = records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, IEC104_LINK_DATA_TRANSFER_STARTED);
    EXPECT_EQ(got[1].kind, IEC104_EVENT_VALUE);
    EXPECT_EQ(got[2].kind, IEC104_EVENT_LINK);
    EXPECT_EQ(got[2].code, IEC104_LINK_DATA_TRANSFER_STOPPED);
    EXPECT_FALSE(closed());
    EXPECT_EQ(tags->getTagByIOA(1)->load().quality, 0x40);
}
