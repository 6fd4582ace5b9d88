// A read-only copy of one tag table's IOA index for the connection that
// writes those tags: found by IOA without a lock and without touching a
// reference count. It holds a reference to every tag it lists, so a tag it
// returns stays alive for as long as the table does. It belongs to one
// thread; TagManager::fillIoaTable builds it and TagManager::version() says
// when it is out of date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tags/TagConfig.h"

class IoaTable {
public:
    static constexpr uint64_t NO_VERSION = ~uint64_t(0);

    // The version of the manager this table was built from; NO_VERSION before the first build.
    uint64_t version() const { return version_; }

    // nullptr when no listed tag has this IOA.
    TagConfig* find(uint32_t ioa) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = hash(ioa);; i = (i + 1) & mask_) {
            TagConfig* tag = slots_[i];
            if (tag == nullptr || tag->ioa == ioa) return tag;
        }
    }

    // Replaces the contents with `tags` (distinct IOAs), as of manager version `version`.
    void assign(std::vector<std::shared_ptr<TagConfig>> tags, uint64_t version) {
        keep_ = std::move(tags);
        slots_.clear();
        bits_ = 1;
        if (!keep_.empty()) {
            // At most half full, so a probe ends after a step or two.
            while ((std::size_t{1} << bits_) < 2 * keep_.size()) ++bits_;
            slots_.assign(std::size_t{1} << bits_, nullptr);
            mask_ = slots_.size() - 1;
            for (const std::shared_ptr<TagConfig>& tag : keep_) {
                std::size_t i = hash(tag->ioa);
                while (slots_[i] != nullptr) i = (i + 1) & mask_;
                slots_[i] = tag.get();
            }
        }
        version_ = version;
    }

private:
    // Fibonacci hashing: neighbouring IOAs land far apart.
    std::size_t hash(uint32_t ioa) const {
        return static_cast<std::size_t>((ioa * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }

    std::vector<TagConfig*> slots_;
    std::vector<std::shared_ptr<TagConfig>> keep_;
    std::size_t mask_ = 0;
    unsigned bits_ = 1;
    uint64_t version_ = NO_VERSION;
};
