#include "tags/TagStorage.h"

#include <new>
#include <utility>

TagStorage::~TagStorage() {
    for (Block* b = blocks; b != nullptr;) {
        Block* next = b->next;
        for (uint32_t i = 0; i < b->used; ++i) b->at(i)->~TagConfig();
        b->~Block();
        ::operator delete(static_cast<void*>(b));
        b = next;
    }
}

TagStorage::Block* TagStorage::newBlock(std::size_t capacity) {
    void* memory = ::operator new(sizeof(Block) + capacity * sizeof(TagConfig));
    Block* b = new (memory) Block{blocks, 0, static_cast<uint32_t>(capacity)};
    blocks = b;
    if (first == nullptr) first = b;
    return b;
}

void TagStorage::reserve(std::size_t count) {
    const std::size_t room = blocks != nullptr ? blocks->capacity - blocks->used : 0;
    if (count > room) newBlock(count);
}

TagConfig* TagStorage::emplace(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass,
                               bool log, bool store) {
    Block* b = blocks;
    if (b == nullptr || b->used == b->capacity) {
        // Beyond what was reserved: blocks that grow with the count, so
        // building n tags this way costs O(log n) allocations.
        std::size_t built = 0;
        for (const Block* p = blocks; p != nullptr; p = p->next) built += p->used;
        b = newBlock(built < 8 ? 8 : built);
    }
    TagConfig* tag = new (b->at(b->used)) TagConfig(name, type, ioa, dataClass, log, store);
    ++b->used;
    if (hasOwner) tag->owner = &owner;
    return tag;
}

TagConfig* TagStorage::adopt(std::unique_ptr<TagConfig> tag) {
    adopted.push_back(std::move(tag));
    return adopted.back().get();
}
