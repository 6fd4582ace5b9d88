#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tags/TagConfig.h"
#include "tags/TagOwner.h"

// The memory the tags of one TagManager live in. Tags the manager builds
// itself sit side by side in blocks, each record on a cache line of its own
// (one block for a count given ahead, so a parsed connection's tags are one
// allocation), their names side by side in a pool; tags handed over
// ready-made are kept as they came. The manager, the host index table and
// every pointer to a tag handed out (an aliasing shared pointer) share this
// object, so a tag lives as long as any of them. Nothing is freed before the
// storage is. Not synchronised: the manager's lock guards it.
class TagStorage {
public:
    TagStorage() = default;
    ~TagStorage();
    TagStorage(const TagStorage&) = delete;
    TagStorage& operator=(const TagStorage&) = delete;

    // Room for `count` more tags built by emplace, whose names take
    // `nameOctets` octets in all, without a further allocation.
    void reserve(std::size_t count, std::size_t nameOctets);
    // A tag built in place; its `owner` is this storage's owner.
    TagConfig* emplace(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass, bool log,
                       bool store);
    // Keeps a tag made elsewhere (its `owner` stays as it was).
    TagConfig* adopt(std::unique_ptr<TagConfig> tag);
    // The i-th tag built in the first block, nullptr beyond those built there.
    TagConfig* builtFirst(std::size_t i) const {
        return first != nullptr && i < first->used ? first->at(static_cast<uint32_t>(i)) : nullptr;
    }

    // The connection the built tags name as their owner, kept here for them.
    void setOwner(TagOwner connection) {
        owner = std::move(connection);
        hasOwner = true;
    }

    // The host index table that last took this storage as one of its keepers
    // (TagIndex): one entry per storage and table, not per tag.
    uint64_t keptByTable = 0;

private:
    static constexpr std::size_t LINE = 64;
    // A block's header; its tags precede it in the same allocation, from a
    // cache line's start, and room for names may follow it.
    struct Block {
        Block* next;
        uint32_t used;
        uint32_t capacity;
        uint32_t nameUsed;
        uint32_t nameCapacity;
        char* names() { return reinterpret_cast<char*>(this + 1); }
        TagConfig* at(uint32_t i) const {
            return reinterpret_cast<TagConfig*>(reinterpret_cast<char*>(const_cast<Block*>(this)) -
                                                capacity * sizeof(TagConfig)) +
                   i;
        }
    };
    static_assert(sizeof(TagConfig) % alignof(Block) == 0, "the header follows the tags");
    // A pool block of names; the text follows the header.
    struct Names {
        Names* next;
        std::size_t used;
        std::size_t capacity;
        char* text() { return reinterpret_cast<char*>(this + 1); }
    };
    Block* newBlock(std::size_t capacity, std::size_t nameRoom);
    Names* newNames(std::size_t capacity);
    const char* poolName(const std::string& name);

    Block* blocks = nullptr;  // newest first; emplace fills the newest
    Block* first = nullptr;   // the oldest
    Names* names = nullptr;   // newest first
    std::vector<std::unique_ptr<TagConfig>> adopted;
    TagOwner owner;
    bool hasOwner = false;
};
