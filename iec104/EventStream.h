// The sequence of events: every decoded object, link change and command step
// as one record in a bounded ring, with one sequence number for the process.
//
// Writers (connection threads, the command path) never wait for a reader:
// each claims sequence numbers with one atomic add and writes the slots they
// map to. A slot carries the stamp of the record it holds, odd while its
// writer copies, so a reader that copies a slot and finds the same even
// stamp before and after has one whole record; a record overwritten before
// a reader got to it is counted, and reported as missed, never skipped.
// Readers keep their own cursor (the next sequence number) and may be many.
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
    // The most records one writer hands over at once: the objects of one ASDU.
    static constexpr std::size_t BATCH_RECORDS = 128;

    EventStream() = default;
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The writers' test: one load, one predictable branch while no host reads.
    bool isOpen() const { return ring_.load(std::memory_order_relaxed) != nullptr; }

    // Opens the ring (capacity rounded up to a power of two within
    // MIN..MAX_CAPACITY) or, when it is open, counts one more opener and keeps
    // the ring. Returns the capacity in use.
    uint32_t open(uint64_t capacity);
    // One opener less; the last one discards the ring once no writer is inside.
    // false when the stream was not open.
    bool close();

    // Writers: records[0, n) (n <= BATCH_RECORDS) get consecutive sequence
    // numbers and go into the ring; nothing happens while it is closed.
    void publish(const IEC104Event* records, std::size_t n);

    // Readers. A cursor names the opening it belongs to and its next record.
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
    struct alignas(64) Slot {
        // 2*seq+1 while the record of `seq` is copied in, 2*seq+2 when it is whole; 0 never written.
        std::atomic<uint64_t> stamp{0};
        std::atomic<uint64_t> words[6];
    };
    struct Ring {
        Ring(uint32_t capacity, uint64_t id);
        const uint64_t mask;
        const uint64_t id;
        std::unique_ptr<Slot[]> slots;
        // The next sequence number to hand out; the first record is 1.
        alignas(64) std::atomic<uint64_t> next{1};
    };

    static void store(Slot& slot, uint64_t seq, const IEC104Event& record);
    // Copies the slot of `seq`: 1 whole, 0 not yet written, -1 overwritten (lost).
    static int load(const Slot& slot, uint64_t seq, IEC104Event& out);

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
