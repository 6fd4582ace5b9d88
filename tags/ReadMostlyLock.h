#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// Reader-writer lock for data read constantly from many threads and replaced
// rarely (the host index table). Usable with std::shared_lock / std::unique_lock.
//
// A reader marks itself in one of SLOTS counters, each on its own cache line,
// chosen by its thread, so readers on different threads do not fight over one
// line. A writer first announces itself, so readers arriving later step back
// and wait instead of starving it (a plain reader-preferring rwlock lets a
// steady stream of overlapping readers hold a writer off indefinitely), and
// then waits until every marked reader has left. Writers hold the lock only
// for a swap or an append, so waiting readers yield rather than sleep.
class ReadMostlyLock {
public:
    void lock_shared() noexcept {
        std::atomic<uint32_t>& readers = slots[slotOfThisThread()].readers;
        for (;;) {
            // Both sides use sequentially consistent operations: either this
            // reader sees the writer's flag, or the writer sees this count.
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writing.load(std::memory_order_seq_cst)) return;
            readers.fetch_sub(1, std::memory_order_release);
            while (writing.load(std::memory_order_acquire)) std::this_thread::yield();
        }
    }
    // Must be called on the thread that called lock_shared.
    void unlock_shared() noexcept { slots[slotOfThisThread()].readers.fetch_sub(1, std::memory_order_release); }

    void lock() {
        writers.lock();
        writing.store(true, std::memory_order_seq_cst);
        for (Slot& slot : slots) {
            while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        }
    }
    void unlock() {
        writing.store(false, std::memory_order_release);
        writers.unlock();
    }

private:
    static constexpr unsigned SLOT_BITS = 6;
    static constexpr std::size_t SLOTS = std::size_t{1} << SLOT_BITS;
    static constexpr std::size_t CACHE_LINE = 64;

    struct alignas(CACHE_LINE) Slot {
        std::atomic<uint32_t> readers{0};
    };

    // Multiplicative hash of the thread handle (an integer on Linux): cheap
    // and stable per thread; two threads sharing a slot is merely slower.
    static std::size_t slotOfThisThread() noexcept {
        auto self = static_cast<uint64_t>(pthread_self());
        return static_cast<std::size_t>((self * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS));
    }

    Slot slots[SLOTS];
    alignas(CACHE_LINE) std::atomic<bool> writing{false};
    std::mutex writers;
};
