// The sequence of events: every decoded object, link change and command step
// as one record in a bounded ring, with one sequence number for the process.
//
// The ring is made of 64-octet lines, each a stamp and seven words. Writers
// (connection threads, the command path) claim a block of consecutive lines
// and consecutive sequence numbers at once (one short claim per ASDU) and
// write their lines; the objects of one ASDU share a block, a few words an
// object (see EventRingLayout.h). A line's stamp names the line it holds and
// whether it is being written, so a reader that copies a line and finds the
// same stamp before and after has what one writer wrote; a block overwritten
// before a reader got to it is counted, and reported as missed, never
// skipped. Writers never wait for a reader: a writer waits only for the
// writer of the same line one whole ring earlier, should that one still be
// copying. Readers keep their own cursor and may be many.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "IEC104MasterPlugin.h"

class EventStream {
public:
    static constexpr uint32_t MIN_CAPACITY = 1024;
    static constexpr uint32_t MAX_CAPACITY = 4194304;

    EventStream() = default;
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The writers' test: one load, one predictable branch while no host reads.
    bool isOpen() const { return ring_.load(std::memory_order_relaxed) != nullptr; }

    // Opens the ring of `capacity` lines (rounded up to a power of two within
    // MIN..MAX_CAPACITY; it holds at least that many records) or, when it is open, counts one more opener and keeps
    // the ring. Returns the capacity in use.
    uint32_t open(uint64_t capacity);
    // One opener less; the last one discards the ring once no writer is inside.
    // false when the stream was not open.
    bool close();

    // Writers: records[0, n) get consecutive sequence numbers and go into the
    // ring, a line each; nothing happens while it is closed.
    void publish(const IEC104Event* records, std::size_t n);
    // A values block (EventRingLayout.h) of eventring::valuesWords(words[1])
    // words: its objects get consecutive sequence numbers, which the stream
    // writes into words[0].
    void publishValues(uint64_t* words);

    // Readers. A cursor names the opening it belongs to, its next record and
    // (in `reserved`) the line of the block that holds or will hold it.
    enum class From { Oldest, Next };
    bool initCursor(IEC104EventCursor& cursor, From from) const;
    // Fills up to max records of `stride` octets each (stride >= sizeof the
    // first version; each gets size = min(stride, sizeof(IEC104Event))),
    // oldest first, and advances the cursor past them; -1 when the stream
    // is closed or the cursor belongs to another opening.
    int read(IEC104EventCursor& cursor, IEC104Event* records, int max, std::size_t stride) const;

    // The records written since the opening (the next sequence number - 1), 0 when closed.
    uint64_t written() const;

private:
    struct alignas(64) Line {
        // line << 2 | state: the line of the stream it holds, and WRITING,
        // BODY or HEAD (the first line of a block); 0: never written.
        std::atomic<uint64_t> stamp{0};
        std::atomic<uint64_t> words[7];
    };
    static constexpr uint64_t WRITING = 1, BODY = 2, HEAD = 3;
    struct Ring {
        Ring(uint32_t capacity, uint64_t id);
        const uint64_t mask;
        const uint64_t id;
        std::unique_ptr<Line[]> lines;
        // The claim: even while free, odd while a writer moves the next
        // sequence number and the next line on (readers read the pair as
        // one when it is even and the same after).
        alignas(64) std::atomic<uint64_t> claim{0};
        std::atomic<uint64_t> nextSeq{1};  // the first record is 1
        std::atomic<uint64_t> nextLine{0};
    };

    // Claims `records` sequence numbers and `lineCount` lines; returns the first line.
    static uint64_t claim(Ring& ring, uint64_t records, uint64_t lineCount, uint64_t& firstSeq);
    // The next sequence number and the next line, as one pair.
    static void head(const Ring& ring, uint64_t& seq, uint64_t& line);
    // Writes words[0, count) (count <= 7) into the ring's line `at`.
    static void writeLine(Ring& ring, uint64_t at, const uint64_t* words, std::size_t count, uint64_t state);
    // The first line, at or after the oldest the ring holds, that begins a
    // block written whole, and that block's first sequence number; false
    // while a line on the way is still being written.
    static bool oldestBlock(const Ring& ring, uint64_t headLine, uint64_t& line, uint64_t& seq);

    std::atomic<Ring*> ring_{nullptr};
    // Writers and readers between their load of ring_ and the end of their
    // copy: close discards a ring only once none is inside.
    alignas(64) mutable std::atomic<uint32_t> inside_{0};
    alignas(64) std::mutex openMutex_;
    uint32_t openers_ = 0;
    uint64_t lastId_ = 0;
};

// The process's stream, as the iec104_events_* functions serve it.
extern EventStream g_eventStream;
