#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "iec104/IEC104Frame.h"

// The ASDUs waiting to be sent, first in first out, in a ring whose slots
// are taken once: the constructing thread reserves what a connection queues
// by itself (interrogation, clock synchronisation, counter interrogation),
// so the connection thread queues and sends without allocating. More frames
// than slots (many host commands at once) double the ring, in the thread
// that queues them.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t reserved = 1) : slots(reserved == 0 ? 1 : reserved) {}

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    const IEC104Frame& front() const { return slots[head]; }
    IEC104Frame& front() { return slots[head]; }

    void push(const IEC104Frame& frame) {
        if (count == slots.size()) grow();
        slots[(head + count) % slots.size()] = frame;
        ++count;
    }
    void pop() {
        head = (head + 1) % slots.size();
        --count;
    }
    void clear() { head = count = 0; }

    // Drops the frames for which drop(frame) is true, keeping the others in
    // order; returns how many were dropped.
    template <typename Predicate>
    std::size_t removeIf(Predicate drop) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            IEC104Frame& frame = slots[(head + i) % slots.size()];
            if (drop(static_cast<const IEC104Frame&>(frame))) continue;
            if (kept != i) slots[(head + kept) % slots.size()] = frame;
            ++kept;
        }
        const std::size_t dropped = count - kept;
        count = kept;
        return dropped;
    }

private:
    void grow() {
        std::vector<IEC104Frame> larger(slots.size() * 2);
        for (std::size_t i = 0; i < count; ++i) larger[i] = slots[(head + i) % slots.size()];
        slots = std::move(larger);
        head = 0;
    }

    std::vector<IEC104Frame> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};
