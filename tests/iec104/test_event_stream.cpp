// The sequence of events: the ring's order, numbering and missed counts, and
// the records the connection writes from real octets (objects of an ASDU,
// time tags, link changes).
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "AsduPipelineFixture.h"
#include "IEC104MasterPlugin.h"
#include "LinkFixture.h"
#include "iec104/EventBatch.h"
#include "iec104/EventRingLayout.h"
#include "iec104/EventStream.h"
#include "iec104/StandbySwitch.h"

namespace {

// The seq and size fields stay zero here; what a reader gets has both filled in. Each record can
// be recognised by its address alone, since the arrival time is also made from it: ioa 5 arrives
// at 1005.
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
    // Each read refills this buffer from its start, so the records are copied to out before the
    // next one.
    std::vector<IEC104Event> buffer(static_cast<std::size_t>(max));
    for (;;) {
        // The cursor carries the position from one read to the next. Zero means it has caught up,
        // and a negative result means it can't be used.
        const int n = stream.read(cursor, buffer.data(), max, sizeof(IEC104Event));
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't
        // stand in a function that returns a vector. A failed read still ends the loop below.
        EXPECT_GE(n, 0);
        if (n <= 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
}

// The range is half open: from is written, to is not. In a fresh stream filled from 0, the record
// with address i gets sequence number i + 1, and the tests below count on this offset.
void publishValues(EventStream& stream, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        const IEC104Event e = valueRecord(i, i * 0.5);
        stream.publish(&e, 1);
    }
}

}  // namespace

TEST(EventRing, CapacityIsRoundedToAPowerOfTwoWithinTheLimits) {
    // Zero and 1000 both end at the lower limit of 1024. An exact power of two is kept, and one
    // more than it goes to the next: 1025 gives 2048, and 100000 gives 131072, which is 2 to the
    // 17th.
    const struct {
        uint64_t asked;
        uint32_t used;
    } cases[] = {{0, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {100000, 131072}};
    for (const auto& c : cases) {
        // A new stream for each case, because a stream that is already open keeps its capacity
        // whatever the next open asks for.
        EventStream stream;
        EXPECT_EQ(stream.open(c.asked), c.used) << c.asked;
    }
}

TEST(EventRing, ReadersSeeEveryRecordInOrderNumberedFromOne) {
    EventStream stream;
    ASSERT_EQ(stream.open(1024), 1024u);
    // The cursor's own size goes in first, and initCursor sets the rest.
    IEC104EventCursor early{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(early, EventStream::From::Oldest));
    publishValues(stream, 0, 300);
    IEC104EventCursor late{sizeof(IEC104EventCursor), 0, 0, 0};
    // Next means the first record not yet written. With 300 in the ring, this cursor starts at
    // sequence number 301 and never sees the earlier ones.
    ASSERT_TRUE(stream.initCursor(late, EventStream::From::Next));
    publishValues(stream, 300, 500);
    // Two readers in reads of different sizes: each sees its records once, in order.
    const std::vector<IEC104Event> all = readAll(stream, early, 7);
    // The 200 records come as three reads of 64 and one of 8, while the other reader's 500 come as
    // 71 reads of 7 and one of 3. Neither reader's progress may move the other's cursor.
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
    // A cursor that has read everything gets 0, which is different from the -1 of a cursor whose
    // opening has ended.
    EXPECT_EQ(stream.read(early, const_cast<IEC104Event*>(all.data()), 1, sizeof(IEC104Event)), 0);
}

TEST(EventRing, AReaderTooFarBehindIsToldExactlyHowManyItMissed) {
    // With single records the ring keeps exactly the last 1024. Writing 1024 loses nothing, 1025
    // loses the first one, and 5000 loses 3976.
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
            // A gap carries the number of the first record it stands for, not of the next one to
            // come. That one is seq + missed: 1 + 3976 = 3977 in the last case.
            EXPECT_EQ(got[0].seq, 1u);
            EXPECT_EQ(got[0].missed, c.missed);
            first = 1;
        }
        // The gap is an extra entry made for the reader. It takes no place from the 1024 records
        // still held.
        ASSERT_EQ(got.size() - first, 1024u) << c.written;
        // Every record after the gap is whole and in its place.
        for (std::size_t i = first; i < got.size(); ++i) {
            // For 5000 written, the first record after the gap has i = first = 1, so seq is 3976 +
            // 0 + 1 = 3977 and its address is 3976.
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
    // 1030 written into 1024 places overwrites numbers 1 to 6, so the oldest record left is number
    // 7.
    publishValues(stream, 0, 1030);
    IEC104Event one{};
    // There is room for one entry and the gap takes it. The cursor must then stand at number 7 and
    // not beyond it, or that record would be lost without being counted.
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
    // A stream that was never opened gives out no cursor, and there is no opening for close to
    // take back.
    EXPECT_FALSE(stream.initCursor(cursor, EventStream::From::Next));
    EXPECT_FALSE(stream.close());
    ASSERT_EQ(stream.open(1024), 1024u);
    // The second open adds an opener but returns the capacity in use, 1024, not the 8192 asked
    // for. Two closes are needed from here on.
    EXPECT_EQ(stream.open(8192), 1024u);  // open already: kept as it is
    ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Next));
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), 0);  // one opener is left
    EXPECT_TRUE(stream.close());
    // The last close ends the opening, and with it every cursor made in it: the result changes
    // from 0 (nothing new) to -1.
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), -1);
    publishValues(stream, 0, 5);  // closed: nothing is recorded, nothing breaks
    ASSERT_EQ(stream.open(1024), 1024u);
    // Opening again doesn't revive the old cursor. A reader that gets -1 has to call initCursor
    // again before it can go on.
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), -1);  // a cursor of the earlier opening
    ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Oldest));
    EXPECT_EQ(stream.read(cursor, &e, 1, sizeof e), 0);
    // Numbering starts anew with the opening, and the five records published while the stream was
    // closed count nowhere.
    EXPECT_EQ(stream.written(), 0u);
}

TEST(EventRing, ALargerRecordOfALaterHostKeepsItsStride) {
    // Stands for a host built against a longer record: the known fields come first and the new one
    // is appended at the end.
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
    // A marker to show whether read writes past the part of the record it knows.
    for (Later& r : records) r.appended = 0xAA;
    // The last argument is the distance between the caller's records. Stepping by
    // sizeof(IEC104Event) instead would put the second record into the first one's appended field.
    ASSERT_EQ(stream.read(cursor, &records[0].event, 3, sizeof(Later)), 3);
    for (int i = 0; i < 3; ++i) {
        // The size tells the host how many octets of each record were filled in, so it can see
        // that appended was not.
        EXPECT_EQ(records[i].event.size, sizeof(IEC104Event));
        EXPECT_EQ(records[i].event.seq, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(records[i].appended, 0xAAu);
    }
}

namespace {

// Every field that can differ between two records.
void expectSame(const IEC104Event& got, const IEC104Event& want) {
    EXPECT_EQ(got.seq, want.seq);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.type_id, want.type_id);
    EXPECT_EQ(got.cot, want.cot);
    EXPECT_EQ(got.host_index, want.host_index);
    EXPECT_EQ(got.connection, want.connection);
    EXPECT_EQ(got.ioa, want.ioa);
    EXPECT_EQ(got.quality, want.quality);
    EXPECT_EQ(got.has_time_tag, want.has_time_tag);
    EXPECT_EQ(got.time_invalid, want.time_invalid);
    EXPECT_EQ(got.negative, want.negative);
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.time_tag_ms, want.time_tag_ms);
    EXPECT_EQ(got.arrival_ms, want.arrival_ms);
    // Only a gap has a missed count, so this also shows that no gap got in among the records
    // compared.
    EXPECT_EQ(got.missed, 0u);
}

// Writes ASDU-sized batches and single records, and keeps what a reader must get.
struct Recorder {
    EventStream& stream;
    // The place in this list is the expected sequence number less one. So the stream must be
    // fresh, everything written must go through this struct, and a batch must be finished before
    // anything else is written.
    std::vector<IEC104Event> want;

    // `time`: ms, eventring::TIME_INVALID or EventBatch::NO_TIME_TAG.
    void object(EventBatch& batch, int32_t connection, uint8_t type, uint8_t cot, int64_t arrival, uint32_t ioa,
                int32_t host, uint8_t quality, double value, int64_t time) {
        batch.add(ioa, host, quality, value, time);
        IEC104Event e{};
        e.seq = want.size() + 1;
        e.kind = IEC104_EVENT_VALUE;
        e.type_id = type;
        e.cot = cot;
        e.host_index = host;
        e.connection = connection;
        e.ioa = ioa;
        e.quality = quality;
        // The tag flag follows the time given for the object, not the flag the batch was made
        // with.
        e.has_time_tag = time != EventBatch::NO_TIME_TAG;
        e.time_invalid = time == eventring::TIME_INVALID;
        e.value = value;
        // A time tag that is not valid still counts as a tag, but its time reads as 0, as does
        // that of an object without one.
        e.time_tag_ms = e.has_time_tag && !e.time_invalid ? time : 0;
        e.arrival_ms = arrival;
        want.push_back(e);
    }
    void record(IEC104Event e) {
        stream.publish(&e, 1);
        // The record is a copy, so it is numbered here only for the comparison. The stream gave
        // its own number when it was published.
        e.seq = want.size() + 1;
        want.push_back(e);
    }
};

}  // namespace

TEST(EventRing, TheObjectsOfAnAsduComeBackFieldForFieldInReadsOfAnySize) {
    EventStream stream;
    stream.open(1024);
    IEC104EventCursor early{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(early, EventStream::From::Oldest));
    Recorder r{stream, {}};
    {
        // Without time tags: host indices from -1 up, every quality bit, odd values.
        EventBatch b(3, 13, 3, false, 500, stream);
        const double values[] = {0.0, -1.5, 1e300, -0.0, 12345.678};
        // Addresses go down from 0xFFFFFF, hosts run from -1 to 3, and the quality is 0xF1, 0x78,
        // 0x3C, 0x1E and 0x0F, which together cover all eight bits.
        for (uint32_t i = 0; i < 5; ++i)
            r.object(b, 3, 13, 3, 500, 0xFFFFFF - i, static_cast<int32_t>(i) - 1, static_cast<uint8_t>(0xF1 >> i),
                     values[i], EventBatch::NO_TIME_TAG);
    }
    // A record of its own between two batches, to show that blocks of objects and single records
    // share one numbering: this is number 6, after the five objects.
    IEC104Event link{};
    link.kind = IEC104_EVENT_LINK;
    link.code = IEC104_LINK_LOST;
    link.host_index = -1;
    link.connection = 3;
    link.quality = 0x40;
    link.arrival_ms = 501;
    r.record(link);
    {
        // Time tags, some not valid, the last one cut off; more objects than
        // one block holds; an IOA wider than three octets (a sequence's
        // addresses counted past 0xFFFFFF) in between.
        EventBatch b(65535, 30, 20, true, 1700000000123, stream);
        // Valid tags lie on both sides of the arrival time, from 123 ms before it (i = 0) to 5 ms
        // after it (i = 128). Every seventh is invalid, starting with i = 3 and ending with i =
        // 129.
        for (uint32_t i = 0; i < 130; ++i)
            r.object(b, 65535, 30, 20, 1700000000123, i, static_cast<int32_t>(i * 1000), 1, i * 0.25,
                     i % 7 == 3 ? eventring::TIME_INVALID : 1700000000000 + i);
        r.object(b, 65535, 30, 20, 1700000000123, 0x1000000, 7, 0, 2.0, 1700000000999);
        r.object(b, 65535, 30, 20, 1700000000123, 9, 8, 0, 3.0, EventBatch::NO_TIME_TAG);
    }
    {
        // A time given in a batch of a type without time tags is kept too.
        EventBatch b(2, 9, 1, false, 600, stream);
        r.object(b, 2, 9, 1, 600, 5, 1, 0, 4.0, EventBatch::NO_TIME_TAG);
        // The object with a time stands between two without, so its tag must neither be dropped
        // nor spread to its neighbours.
        r.object(b, 2, 9, 1, 600, 6, 2, 0, 5.0, 1700000000555);
        r.object(b, 2, 9, 1, 600, 7, 3, 0, 6.0, EventBatch::NO_TIME_TAG);
    }
    // 141 records are written by now (5 + 1 + 132 + 3), so this cursor must get only number 142.
    IEC104EventCursor late{sizeof(IEC104EventCursor), 0, 0, 0};
    ASSERT_TRUE(stream.initCursor(late, EventStream::From::Next));
    {
        EventBatch b(4, 1, 5, false, 9, stream);
        r.object(b, 4, 1, 5, 9, 77, -1, 0, 1.0, EventBatch::NO_TIME_TAG);
    }
    ASSERT_EQ(stream.written(), r.want.size());
    // Reads of 1 and 3 stop in the middle of blocks, and 1000 is more than the 142 records there
    // are.
    for (const int max : {1, 3, 64, 1000}) {
        SCOPED_TRACE(max);
        // The position is kept in the cursor, so a copy of the untouched one starts every pass at
        // the first record again.
        IEC104EventCursor cursor = early;
        const std::vector<IEC104Event> got = readAll(stream, cursor, max);
        ASSERT_EQ(got.size(), r.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            expectSame(got[i], r.want[i]);
        }
    }
    const std::vector<IEC104Event> tail = readAll(stream, late, 2);
    ASSERT_EQ(tail.size(), 1u);
    expectSame(tail[0], r.want.back());
}

TEST(EventRing, AReaderLappedInAsduBlocksIsToldExactlyWhatItMissed) {
    const struct {
        uint32_t perAsdu;  // objects of each ASDU
        bool timed;
        uint32_t asdus;
        int readBefore;  // records read before the ring goes round, leaving the cursor inside a block
    } cases[] = {{10, false, 3000, 0}, {10, false, 3000, 5}, {128, true, 500, 200}, {1, true, 5000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perAsdu);
        SCOPED_TRACE(c.readBefore);
        EventStream stream;
        stream.open(1024);
        IEC104EventCursor cursor{sizeof(IEC104EventCursor), 0, 0, 0};
        ASSERT_TRUE(stream.initCursor(cursor, EventStream::From::Oldest));
        // Counts objects over both calls of write. Object n gets sequence number n + 1, and its
        // other fields come from n, so a record can be checked from its number alone.
        uint32_t n = 0;
        const auto write = [&](uint32_t asdus) {
            for (uint32_t a = 0; a < asdus; ++a) {
                // The batch lives for one turn of the loop, so the objects of each ASDU are
                // written before the next ASDU begins.
                EventBatch b(1, 36, 3, c.timed, 77, stream);
                for (uint32_t k = 0; k < c.perAsdu; ++k, ++n)
                    b.add(n & 0xFFFFFF, static_cast<int32_t>(n), static_cast<uint8_t>(n), n * 0.5,
                          c.timed ? int64_t{n} * 3 : EventBatch::NO_TIME_TAG);
            }
        };
        std::vector<IEC104Event> got;
        if (c.readBefore != 0) {
            // Writes 50, 640 or 5 objects, enough for the read that follows: with 128 objects to
            // an ASDU, 200 records end at the 72nd object of the second one.
            write(5);  // less than a ring
            std::vector<IEC104Event> some(static_cast<std::size_t>(c.readBefore));
            ASSERT_EQ(stream.read(cursor, some.data(), c.readBefore, sizeof(IEC104Event)), c.readBefore);
            got = some;
        }
        write(c.asdus);
        const std::vector<IEC104Event> rest = readAll(stream, cursor, 100);
        got.insert(got.end(), rest.begin(), rest.end());
        // What was read, and the one gap, account for every object; every
        // record is the object of its sequence number.
        uint64_t expect = 1, missed = 0, gaps = 0, held = 0;
        for (const IEC104Event& e : got) {
            ASSERT_EQ(e.seq, expect);
            if (e.kind == IEC104_EVENT_GAP) {
                ++gaps;
                missed += e.missed;
                // Steps over the lost numbers, so that the next record must be the one right after
                // the gap.
                expect += e.missed;
                continue;
            }
            // In the timed case with 128 objects, number 200 gives k = 199, so the value is 99.5
            // and the time tag 597.
            const uint32_t k = static_cast<uint32_t>(e.seq - 1);
            ASSERT_EQ(e.host_index, static_cast<int32_t>(k));
            ASSERT_EQ(e.value, k * 0.5);
            ASSERT_EQ(e.time_tag_ms, c.timed ? int64_t{k} * 3 : 0);
            ++expect;
            // Counts only what came after the gap. Records read before the ring went round say
            // nothing about how much it still holds.
            if (missed != 0) ++held;
        }
        // Nothing is written while the rest is read, so the reader can be overtaken only once and
        // must be told in one piece.
        EXPECT_EQ(gaps, 1u);
        // expect is one past the last number accounted for. Equality with n means that nothing is
        // missing at the end, where no later record would show it.
        EXPECT_EQ(expect - 1, n);
        EXPECT_EQ(stream.written(), n);
        // The ring holds a whole ring's worth of lines: at least 1,024 records.
        EXPECT_GE(held, 1024u);
    }
}

// The records the connection writes into the process's stream.
class ConnectionEvents : public ::testing::Test {
protected:
    // The stream has to be open before a test parses anything, since nothing is recorded while it
    // is closed. Starting from Next leaves out whatever was written before the test.
    void SetUp() override {
        ASSERT_GT(iec104_events_open(1024), 0);
        cursor.size = sizeof cursor;
        ASSERT_EQ(iec104_events_cursor(&cursor, IEC104_EVENTS_FROM_NEXT), 0);
    }
    // Balances the open in SetUp. An opening left over would keep the stream recording for later
    // tests, and one of them needs it closed.
    void TearDown() override { iec104_events_close(); }
    std::vector<IEC104Event> records() {
        std::vector<IEC104Event> out(256);
        // This call has no parameter for the record size, so the first record carries it in.
        out[0].size = sizeof(IEC104Event);
        const int n = iec104_events_read(&cursor, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(n, 0);
        // A negative result must not reach resize, where the cast would turn it into a huge size.
        out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
        return out;
    }
    IEC104EventCursor cursor{};
};

TEST_F(ConnectionEvents, EveryObjectIsOneRecordInTheOrderOfTheAsdu) {
    // Only addresses 1 and 2 have tags. Address 9 is left out on purpose, to show that an object
    // without a tag is recorded too.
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
    // The values are IEEE 754 floats with the low octet first: 00 00 2A 42 is 0x422A0000, which is
    // 42.5. The octet after them is the quality, and the third octet of the ASDU is the cause,
    // 0x03 or 0x14 (20).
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
        // Compared with the first record's number and not with 1, because the stream belongs to
        // the whole process.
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
    // Set before parsing: the time tag is a calendar time without a zone, and the expected value
    // below is worked out in UTC.
    ScopedTimeZone utc("UTC0");
    AsduPipeline p({5});
    // Type 30 (single point with time): 2026-12-31 12:34:56.789, valid, then the same with IV.
    p.parse("1E 02 03 00 01 00  05 00 00 01 D5 DD 22 0C 1F 0C 1A  05 00 00 00 D5 DD A2 0C 1F 0C 1A");
    // tm counts years from 1900 and months from 0. In the octets, D5 DD is 0xDDD5 = 56789 ms, so
    // 56 s and 789 ms. Then 22 is minute 34, and A2 is the same minute with the top bit, IV, set.
    std::tm when{};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 31;
    when.tm_hour = 12;
    when.tm_min = 34;
    when.tm_sec = 56;
    // timegm gives whole seconds, so the 789 ms are added after the conversion.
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
    // The first two ASDUs carry an object that would be recorded under a good header, for an
    // address that has a tag. Only the common address or the cause can be why nothing is written.
    AsduPipeline p({1});
    p.parse("0D 01 03 00 02 00  01 00 00 00 00 2A 42 00");  // another station's common address
    p.parse("0D 01 2C 00 01 00  01 00 00 00 00 2A 42 00");  // cause 44
    p.parse("64 01 07 00 01 00  00 00 00 14");              // interrogation confirmation
    EXPECT_TRUE(records().empty());
}

TEST(ConnectionEventsClosed, NothingIsRecordedWhileTheStreamIsClosed) {
    // A plain TEST, as the fixture above would open the stream before the ASDU is parsed.
    AsduPipeline p({1});
    p.parse("0D 01 03 00 01 00  01 00 00 00 00 2A 42 00");
    ASSERT_GT(iec104_events_open(1024), 0);
    IEC104EventCursor cursor{sizeof cursor, 0, 0, 0};
    // From the oldest, so that a record kept from before the opening would show. A cursor at Next
    // would pass over it.
    ASSERT_EQ(iec104_events_cursor(&cursor, IEC104_EVENTS_FROM_OLDEST), 0);
    IEC104Event e{};
    e.size = sizeof e;
    EXPECT_EQ(iec104_events_read(&cursor, &e, 1), 0);
    EXPECT_EQ(iec104_events_close(), 0);
}

class LinkEvents : public LinkFixture {
protected:
    // The base class goes first, since the connection used here comes from it. The stream is
    // opened before onConnected, so that the cursor is in place for everything the link does.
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
    // 0x07 is STARTDT act. The link records begin only with the confirmation, 0x0B, fed next.
    A::sendActFrame(*h, 0x07, T0);
    feed("68 04 0B 00 00 00", T0);  // STARTDT con
    // An I-frame with both sequence numbers 0. Its length 0x12 is 18: four control octets, six of
    // ASDU header and one object of eight.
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
    // The tag and the link record show the loss with the same bit, though the last value record
    // keeps the quality it came with.
    EXPECT_EQ(tags->getTagByIOA(1)->load().quality, 0x40);
    EXPECT_EQ(got[1].host_index, static_cast<int32_t>(tags->getTagByIOA(1)->index));
    // A link record concerns the whole connection, so it names no tag.
    EXPECT_EQ(got[0].host_index, -1);
    EXPECT_EQ(got[2].host_index, -1);
    // A close before data transfer is no link loss.
    connectPair();
    // The link is up again, but no STARTDT is exchanged this time. The cursor already stands after
    // the three records above, so the empty result speaks for this connection alone.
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
    // Checked before the switch, so that the 0x40 found at the end can only come from the stop.
    ASSERT_EQ(tags->getTagByIOA(1)->load().quality, 0);
    standby.set(true);
    // Comes before the confirmation is fed, so that 0x23 answers a stop this side has begun.
    A::followStandby(*h, T0);
    feed("68 04 23 00 00 00", T0);  // STOPDT con
    const std::vector<IEC104Event> got = records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, IEC104_LINK_DATA_TRANSFER_STARTED);
    EXPECT_EQ(got[1].kind, IEC104_EVENT_VALUE);
    EXPECT_EQ(got[2].kind, IEC104_EVENT_LINK);
    EXPECT_EQ(got[2].code, IEC104_LINK_DATA_TRANSFER_STOPPED);
    // The socket is still open, which is what sets this case apart from a loss: the tags get the
    // same 0x40, and only the code of the record tells the two apart.
    EXPECT_FALSE(closed());
    EXPECT_EQ(tags->getTagByIOA(1)->load().quality, 0x40);
}
