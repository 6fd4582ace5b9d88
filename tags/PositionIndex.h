#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A hash index of positions in a table kept elsewhere (a tag manager's
// list): the caller hashes keys and compares them through the positions, so
// a key is stored once, in the record it belongs to. Open addressing with
// linear probing, at most three quarters full; 4 octets a slot.
class PositionIndex {
public:
    static constexpr uint32_t NONE = ~uint32_t(0);

    PositionIndex() = default;
    PositionIndex(const PositionIndex&) = delete;
    PositionIndex& operator=(const PositionIndex&) = delete;

    std::size_t size() const { return count; }

    // The position whose key `matches(position)` says is the one looked for
    // (hash `hash`), or NONE.
    template <typename Matches>
    uint32_t find(std::size_t hash, Matches matches) const {
        if (capacity == 0) return NONE;
        for (std::size_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            const uint32_t s = slots[i];
            if (s == 0) return NONE;
            if (matches(s - 1)) return s - 1;
        }
    }

    // Room for `total` entries without growing; `hashOf(position)` hashes an
    // entry's key again when the slots are rebuilt.
    template <typename HashOf>
    void reserve(std::size_t total, HashOf hashOf) {
        std::size_t wanted = 4;
        while (wanted * 3 < total * 4) wanted *= 2;
        if (wanted > capacity) rebuild(wanted, hashOf);
    }

    // Adds a position whose key is not yet in the index.
    template <typename HashOf>
    void insert(std::size_t hash, uint32_t position, HashOf hashOf) {
        reserve(count + 1, hashOf);
        place(hash, position);
        ++count;
    }

    // Every position, in slot order.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (std::size_t i = 0; i < capacity; ++i)
            if (slots[i] != 0) visit(slots[i] - 1);
    }

    // Empty, with the room kept.
    void clear() {
        for (std::size_t i = 0; i < capacity; ++i) slots[i] = 0;
        count = 0;
    }

private:
    void place(std::size_t hash, uint32_t position) {
        std::size_t i = hash & (capacity - 1);
        while (slots[i] != 0) i = (i + 1) & (capacity - 1);
        slots[i] = position + 1;
    }

    template <typename HashOf>
    void rebuild(std::size_t wanted, HashOf hashOf) {
        // Allocated first: should that fail, the index stays as it was.
        std::unique_ptr<uint32_t[]> old(new uint32_t[wanted]());
        old.swap(slots);
        const std::size_t oldCapacity = capacity;
        capacity = static_cast<uint32_t>(wanted);
        for (std::size_t i = 0; i < oldCapacity; ++i)
            if (old[i] != 0) place(hashOf(old[i] - 1), old[i] - 1);
    }

    std::unique_ptr<uint32_t[]> slots;  // position + 1; 0: empty
    uint32_t capacity = 0;              // a power of two, or 0
    uint32_t count = 0;
};
