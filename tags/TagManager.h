#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tags/IoaTable.h"
#include "tags/TagConfig.h"
#include "tags/TagSnapshot.h"

// One connection's tag table: lookup by name, IOA and position. The mutex
// guards the containers only; the live fields of a tag are its own atomics.
class TagManager {
public:
    TagManager() = default;
    TagManager(const TagManager&) = delete;
    TagManager& operator=(const TagManager&) = delete;

    // true: accepted (and entered in the host index table); false: empty,
    // duplicate name or duplicate IOA (the tag is destroyed).
    bool addTag(std::unique_ptr<TagConfig> tag);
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
    mutable std::shared_mutex mutex;
    std::atomic<uint64_t> changes{0};
    // Positions in `tags`, which holds every tag ever added (clear empties
    // only the maps): 32 octets a tag fewer than a second and third owner.
    std::unordered_map<std::string, uint32_t> tagsByName;
    std::unordered_map<unsigned int, uint32_t> tagsByIoa;
    std::vector<std::shared_ptr<TagConfig>> tags;
};
