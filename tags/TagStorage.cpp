#include "tags/TagStorage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

TagStorage::~TagStorage() {
    for (Block* b = blocks; b != nullptr;) {
        Block* next = b->next;
        for (uint32_t i = 0; i < b->used; ++i) b->at(i)->~TagConfig();
        void* memory = b->at(0);
        b->~Block();
        ::operator delete(memory, std::align_val_t{LINE});
        b = next;
    }
    for (Names* n = names; n != nullptr;) {
        Names* next = n->next;
        n->~Names();
        ::operator delete(static_cast<void*>(n));
        n = next;
    }
}

TagStorage::Block* TagStorage::newBlock(std::size_t capacity, std::size_t nameRoom) {
    char* memory = static_cast<char*>(
        ::operator new(capacity * sizeof(TagConfig) + sizeof(Block) + nameRoom, std::align_val_t{LINE}));
    Block* b = new (memory + capacity * sizeof(TagConfig))
        Block{blocks, 0, static_cast<uint32_t>(capacity), 0, static_cast<uint32_t>(nameRoom)};
    blocks = b;
    if (first == nullptr) first = b;
    return b;
}

TagStorage::Names* TagStorage::newNames(std::size_t capacity) {
    void* memory = ::operator new(sizeof(Names) + capacity);
    Names* n = new (memory) Names{names, 0, capacity};
    names = n;
    return n;
}

const char* TagStorage::poolName(const std::string& name) {
    // Every name starts at an even offset (TagName tells a pooled text by its address).
    const std::size_t need = (name.size() + 2) & ~std::size_t{1};
    char* text;
    if (blocks != nullptr && blocks->nameCapacity - blocks->nameUsed >= need) {
        // The room reserved behind the newest block's tags.
        text = blocks->names() + blocks->nameUsed;
        blocks->nameUsed += static_cast<uint32_t>(need);
    } else {
        Names* n = names;
        if (n == nullptr || n->capacity - n->used < need) {
            std::size_t pooled = 0;
            for (const Names* p = names; p != nullptr; p = p->next) pooled += p->used;
            n = newNames(std::max(need, std::max<std::size_t>(256, pooled)));
        }
        text = n->text() + n->used;
        n->used += need;
    }
    std::memcpy(text, name.c_str(), name.size() + 1);
    return text;
}

void TagStorage::reserve(std::size_t count, std::size_t nameOctets) {
    const std::size_t room = blocks != nullptr ? blocks->capacity - blocks->used : 0;
    // Each name rounded up to an even length with its NUL: at most two octets more each.
    if (count > room) newBlock(count, nameOctets + 2 * count);
}

TagConfig* TagStorage::emplace(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass,
                               bool log, bool store) {
    Block* b = blocks;
    if (b == nullptr || b->used == b->capacity) {
        // Beyond what was reserved: blocks that grow with the count, so
        // building n tags this way costs O(log n) allocations.
        std::size_t built = 0;
        for (const Block* p = blocks; p != nullptr; p = p->next) built += p->used;
        b = newBlock(built < 8 ? 8 : built, 0);
    }
    const char* pooled = poolName(name);
    TagConfig* tag = new (b->at(b->used)) TagConfig(TagConfig::NameInPool{pooled}, type, ioa, dataClass, log, store);
    ++b->used;
    if (hasOwner) tag->owner = &owner;
    return tag;
}

TagConfig* TagStorage::adopt(std::unique_ptr<TagConfig> tag) {
    adopted.push_back(std::move(tag));
    return adopted.back().get();
}
