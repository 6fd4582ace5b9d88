// The event ring under concurrency: 8 writers (as connection threads, in
// batches the size of ASDUs, compact and as records of their own) and 4
// readers at different speeds. Every record a reader gets is whole (its
// fields all belong to one write), each writer's records come in the order
// written, and what a reader did not get is exactly what it was told it
// missed. Run by the ThreadSanitizer stage.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "iec104/EventBatch.h"
#include "iec104/EventStream.h"

namespace {

constexpr int WRITERS = 8;
constexpr int READERS = 4;
constexpr uint32_t PER_WRITER = 60000;

// Every field of an object a function of (writer, n), those an ASDU's
// objects share of the writer alone: a record mixed from two writes shows.
bool timed(uint32_t n) { return ((n >> 6) & 1) != 0; }
IEC104Event record(int writer, uint32_t n) {
    IEC104Event e{};
    e.kind = IEC104_EVENT_VALUE;
    e.type_id = static_cast<uint8_t>(30 + writer);
    e.cot = static_cast<uint8_t>(writer + 1);
    e.quality = static_cast<uint8_t>(n);
    e.has_time_tag = timed(n);
    e.host_index = static_cast<int32_t>(n ^ 0x5A5A);
    e.connection = writer;
    e.ioa = n;
    e.value = n * 3.0 + writer;
    e.time_tag_ms = timed(n) ? (int64_t{writer} << 40) | n : 0;
    e.arrival_ms = 1000 + writer;
    return e;
}

bool whole(const IEC104Event& e) {
    if (e.connection < 0 || e.connection >= WRITERS) return false;
    const IEC104Event want = record(e.connection, e.ioa);
    return e.type_id == want.type_id && e.cot == want.cot && e.quality == want.quality &&
           e.has_time_tag == want.has_time_tag && e.time_invalid == want.time_invalid && e.host_index == want.host_index && e.value == want.value &&
           e.time_tag_ms == want.time_tag_ms && e.arrival_ms == want.arrival_ms;
}

struct ReaderResult {
    uint64_t records = 0;
    uint64_t missed = 0;
    uint64_t torn = 0;
    uint64_t outOfOrder = 0;
    uint64_t seqBreaks = 0;
    uint64_t lastSeq = 0;
};

}  // namespace

TEST(EventRingThreads, EightWritersFourReadersNoTornOrLostRecordUncounted) {
    const uint32_t capacities[] = {1024, 1u << 20};  // overwritten all the time; never overwritten
    for (const uint32_t capacity : capacities) {
        SCOPED_TRACE(capacity);
        EventStream stream;
        ASSERT_EQ(stream.open(capacity), capacity);
        std::atomic<int> writersDone{0};
        std::vector<ReaderResult> results(READERS);
        // Every reader starts at the first record.
        std::vector<IEC104EventCursor> cursors(READERS, IEC104EventCursor{sizeof(IEC104EventCursor), 0, 0, 0});
        for (IEC104EventCursor& c : cursors) ASSERT_TRUE(stream.initCursor(c, EventStream::From::Oldest));
        std::vector<std::thread> threads;
        for (int r = 0; r < READERS; ++r) {
            threads.emplace_back([&, r] {
                IEC104EventCursor& cursor = cursors[static_cast<std::size_t>(r)];
                // Readers of different appetites; the slow ones yield between reads.
                const int max = 1 << (2 * r + 1);
                std::vector<IEC104Event> buffer(static_cast<std::size_t>(max));
                std::vector<int64_t> lastOfWriter(WRITERS, -1);
                ReaderResult& out = results[static_cast<std::size_t>(r)];
                uint64_t expectSeq = cursor.next;
                for (;;) {
                    const bool finished = writersDone.load() == WRITERS;
                    const int n = stream.read(cursor, buffer.data(), max, sizeof(IEC104Event));
                    for (int i = 0; i < n; ++i) {
                        const IEC104Event& e = buffer[static_cast<std::size_t>(i)];
                        if (e.seq != expectSeq) ++out.seqBreaks;
                        if (e.kind == IEC104_EVENT_GAP) {
                            out.missed += e.missed;
                            expectSeq = e.seq + e.missed;
                            continue;
                        }
                        expectSeq = e.seq + 1;
                        ++out.records;
                        if (!whole(e)) {
                            ++out.torn;
                            continue;
                        }
                        int64_t& last = lastOfWriter[static_cast<std::size_t>(e.connection)];
                        if (static_cast<int64_t>(e.ioa) <= last) ++out.outOfOrder;
                        last = e.ioa;
                    }
                    if (n == 0 && finished) break;
                    if (r >= 2) std::this_thread::yield();
                }
                out.lastSeq = expectSeq - 1;
            });
        }
        for (int w = 0; w < WRITERS; ++w) {
            threads.emplace_back([&, w] {
                // Batches the size of ASDUs, as the decoder hands them over
                // (a few words an object), and every third one as records of
                // their own (as link and command records go in).
                IEC104Event batch[40];
                uint32_t n = 0;
                for (uint32_t b = 0; n < PER_WRITER; ++b) {
                    const uint32_t size = 1 + (n * 13 + static_cast<uint32_t>(w)) % 40;
                    if (b % 3 == 2) {
                        uint32_t k = 0;
                        for (; k < size && n < PER_WRITER; ++k) batch[k] = record(w, n++);
                        stream.publish(batch, k);
                        continue;
                    }
                    // A batch ends where the objects' time tags begin or end.
                    const bool withTime = timed(n);
                    EventBatch values(w, static_cast<uint8_t>(30 + w), static_cast<uint8_t>(w + 1), withTime, 1000 + w,
                                      stream);
                    for (uint32_t k = 0; k < size && n < PER_WRITER && timed(n) == withTime; ++k, ++n) {
                        const IEC104Event e = record(w, n);
                        values.add(e.ioa, e.host_index, e.quality, e.value,
                                   e.has_time_tag ? e.time_tag_ms : EventBatch::NO_TIME_TAG);
                    }
                }
                writersDone.fetch_add(1);
            });
        }
        for (std::thread& t : threads) t.join();
        const uint64_t total = uint64_t{WRITERS} * PER_WRITER;
        ASSERT_EQ(stream.written(), total);
        for (int r = 0; r < READERS; ++r) {
            SCOPED_TRACE(r);
            const ReaderResult& res = results[static_cast<std::size_t>(r)];
            EXPECT_EQ(res.torn, 0u);
            EXPECT_EQ(res.outOfOrder, 0u);
            EXPECT_EQ(res.seqBreaks, 0u);
            EXPECT_EQ(res.lastSeq, total);
            EXPECT_EQ(res.records + res.missed, total);
            if (capacity > total) {
                EXPECT_EQ(res.missed, 0u);
            }
        }
        EXPECT_TRUE(stream.close());
    }
}
