#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tags/TagName.h"
#include "tags/TagType.h"
#include "tags/TagOwner.h"
#include "tags/TagState.h"

class CommandTracker;

// One configured tag with its live state. The six configured fields never
// change after construction. The four live fields are atomics written by the
// owning connection thread; a sequence counter makes one update read as one:
// the writer never waits, readers retry while an update is being stored.
struct TagConfig {
    TagConfig(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass, bool log, bool store);
    // The same with the name's text in a pool that outlives the tag (TagStorage).
    struct NameInPool {
        const char* text;
    };
    TagConfig(NameInPool name, TagType type, unsigned int ioa, unsigned char dataClass, bool log, bool store);
    TagConfig(const TagConfig&) = delete;
    TagConfig& operator=(const TagConfig&) = delete;

    // The owning connection thread only (one writer per tag): the four
    // fields of one update.
    void storeUpdate(double v, uint8_t c, int64_t ms, uint8_t q) {
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);  // odd: an update is being stored
        // Release stores: a reader that sees one of these also sees the odd count.
        value.store(v, std::memory_order_release);
        cot.store(c, std::memory_order_release);
        timestamp.store(ms, std::memory_order_release);
        quality.store(q, std::memory_order_release);
        sequence.store(s + 2, std::memory_order_release);
    }
    // A hint: the fields storeUpdate writes, fetched ahead for writing.
    void prefetchForUpdate() const {
        __builtin_prefetch(&value, 1);
        __builtin_prefetch(&sequence, 1);
    }
    // The owning connection thread only: adds quality bits (NT when the link
    // is lost); value, time and cause stay.
    void addQuality(uint8_t bits) {
        const uint32_t s = sequence.load(std::memory_order_relaxed);
        sequence.store(s + 1, std::memory_order_relaxed);
        quality.store(static_cast<uint8_t>(quality.load(std::memory_order_relaxed) | bits), std::memory_order_release);
        sequence.store(s + 2, std::memory_order_release);
    }
    // Any thread: the fields of one update, never of two.
    TagState load() const {
        for (unsigned spins = 0;; ++spins) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            TagState s;
            s.value = value.load(std::memory_order_acquire);
            s.quality = quality.load(std::memory_order_acquire);
            s.timestamp = timestamp.load(std::memory_order_acquire);
            s.cot = cot.load(std::memory_order_acquire);
            // Acquire loads above: this one cannot be done before them.
            if ((before & 1u) == 0 && sequence.load(std::memory_order_relaxed) == before) return s;
            // The writer is in the middle of an update (a few stores) or was
            // preempted there: let it run.
            if (spins >= 64) std::this_thread::yield();
        }
    }

    // Ordered for size and for the writer: the five fields one update
    // writes together in the first 24 octets, then the configured ones,
    // without gaps: 64 octets, a cache line.

    // Even: the fields hold one update; odd: the writer is storing one.
    // Writes of the value alone (the host's write functions) do not count:
    // they replace the value and keep the rest.
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint8_t> cot;
    std::atomic<uint8_t> quality;
    uint8_t dataClass;
    bool log;
    std::atomic<double> value;
    std::atomic<int64_t> timestamp;  // ms since the Unix epoch, 0 = never updated

    uint32_t ioa;
    TagType type;
    std::size_t index;  // position in the host index table it was published in
    TagName name;
    uint32_t commandSlot = 0;
    bool store;
    uint8_t commandType = 0;  // command type id (45..51, 58..64); 0: not a command tag

    // The connection the tag was configured for (tag directory); set before
    // the tag is published, never changed after; kept alive by the tag
    // manager's storage (TagStorage) that built the tag. Null for a tag made
    // outside a parse.
    const TagOwner* owner = nullptr;

    // For a command tag (commandType, commandSlot above, set while parsing):
    // its connection's command life, empty until the connections are built.
    std::shared_ptr<CommandTracker> commandTracker() const {
        return owner != nullptr ? std::atomic_load(&owner->commandTracker) : nullptr;
    }
};
