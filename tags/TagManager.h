#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tags/IoaTable.h"
#include "tags/PositionIndex.h"
#include "tags/TagConfig.h"
#include "tags/TagSnapshot.h"
#include "tags/TagStorage.h"

// One connection's tag table: lookup by name, IOA and position. The mutex
// guards the containers only; the live fields of a tag are its own atomics.
class TagManager {
public:
    TagManager();
    TagManager(const TagManager&) = delete;
    TagManager& operator=(const TagManager&) = delete;

    // true: accepted (and entered in the host index table); false: empty,
    // duplicate name or duplicate IOA (the tag is destroyed).
    bool addTag(std::unique_ptr<TagConfig> tag);
    // The same for a tag the manager builds in its own storage from the
    // constructor's arguments, with the same lines and checks: the accepted
    // tag, or nullptr when refused.
    TagConfig* emplaceTag(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass, bool log,
                          bool store);
    // Room for `count` more tags built by emplaceTag, whose names take
    // `nameOctets` octets in all: their records side by side in one
    // allocation, their names in another, and the indices sized once.
    void reserve(std::size_t count, std::size_t nameOctets = 0);
    // The connection that tags built by emplaceTag name as their owner.
    void setOwner(TagOwner owner);

    std::shared_ptr<TagConfig> getTagByIOA(unsigned int ioa) const;
    std::optional<std::string> findTagByIOA(unsigned int ioa) const;
    // The value truncated toward zero; no value when there is no such tag or
    // the value is NaN or outside the range of long.
    std::optional<long> readTagValue(const std::string& name) const;
    bool writeTagValue(const std::string& name, long value);
    std::shared_ptr<const TagConfig> getTagConfig(const std::string& name) const;
    std::vector<std::string> listTags() const;
    void clear();
    std::vector<TagSnapshot> snapshot() const;
    std::shared_ptr<TagConfig> getTagByIndex(std::size_t index) const;

    // Changes with every change of the IOA index (addTag, clear): a copy
    // made by fillIoaTable is current while its version() equals this.
    uint64_t version() const { return changes.load(std::memory_order_acquire); }
    // Copies the IOA index into `table` (one thread's private lookup).
    void fillIoaTable(IoaTable& table) const;

private:
    // Checks and logs as addTag does; true when a tag of this name and IOA may be added.
    bool mayAdd(const std::string& name, unsigned int ioa) const;
    // Enters an accepted tag in the indices, the list and the host index table.
    void accept(TagConfig* tag);
    uint32_t findName(const std::string& name) const;
    uint32_t findIoa(unsigned int ioa) const;
    TagConfig* at(uint32_t position) const {
        return position < inFirstBlock ? firstTag + position : more[position - inFirstBlock];
    }
    std::size_t count() const { return inFirstBlock + more.size(); }
    std::shared_ptr<TagConfig> shared(uint32_t position) const {
        return std::shared_ptr<TagConfig>(storage, at(position));
    }

    mutable std::shared_mutex mutex;
    std::atomic<uint64_t> changes{0};
    // Owns every tag ever added; shared with the pointers handed out.
    std::shared_ptr<TagStorage> storage;
    // Every tag ever added, by position (clear empties only the indices,
    // which hold positions in this list: each key is stored once, in its
    // tag). The first positions are the storage's first block in order (a
    // parsed connection's whole list), so they need no list of their own;
    // any later ones are listed in `more`.
    TagConfig* firstTag = nullptr;
    uint32_t inFirstBlock = 0;
    std::vector<TagConfig*> more;
    PositionIndex tagsByName;
    PositionIndex tagsByIoa;
};
