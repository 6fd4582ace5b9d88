// A read-only copy of one tag table's IOA index for the connection that
// writes those tags: found by IOA without a lock and without touching a
// reference count. It holds a reference to what keeps the tags it lists
// alive (their tag manager's storage), so a tag it returns stays alive for
// as long as the table does. It belongs to one
// thread; TagManager::fillIoaTable builds it and TagManager::version() says
// when it is out of date.
#pragma once

#include <algorithm>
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
        // Dense addresses: the tag is at its offset from the lowest one (an
        // address below it wraps to a large offset and is not found).
        const uint32_t offset = ioa - base_;
        if (offset < dense_.size()) return dense_[offset];
        if (slots_.empty()) return nullptr;
        for (std::size_t i = hash(ioa);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            // The address is in the slot, so only the tag that matches is touched.
            if (s.tag == nullptr || s.ioa == ioa) return s.tag;
        }
    }

    // How many tags are listed.
    std::size_t size() const { return count_; }
    // Calls visit(tag) once for every listed tag, in no particular order.
    template <typename Visit>
    void forEachTag(Visit visit) const {
        for (TagConfig* tag : dense_)
            if (tag != nullptr) visit(tag);
        for (const Slot& s : slots_)
            if (s.tag != nullptr) visit(s.tag);
    }

    // Replaces the contents with `tags` (distinct IOAs), kept alive by
    // `keeper`, as of manager version `version`.
    void assign(std::vector<TagConfig*> tags, std::shared_ptr<const void> keeper, uint64_t version) {
        // The list is needed only while the table is built: the table itself lists the tags.
        std::vector<TagConfig*> listed = std::move(tags);
        count_ = listed.size();
        keeper_ = std::move(keeper);
        slots_.clear();
        dense_.clear();
        base_ = 0;
        if (!listed.empty() && fillDense(listed)) {
            // Found by offset alone.
        } else if (!listed.empty()) {
            // At most half full, so a probe ends after a step or two.
            bits_ = 1;
            while ((std::size_t{1} << bits_) < 2 * listed.size()) ++bits_;
            mask_ = (std::size_t{1} << bits_) - 1;
            // Neighbouring addresses in neighbouring slots: an outstation sends
            // runs of addresses, and a run then shares cache lines. Should the
            // addresses cluster badly under that (long probe runs), scatter them.
            scatter_ = false;
            if (fill(listed) > MAX_PROBE) {
                scatter_ = true;
                fill(listed);
            }
        }
        version_ = version;
    }
    // The same for tags that are each their own owner.
    void assign(std::vector<std::shared_ptr<TagConfig>> tags, uint64_t version) {
        std::vector<TagConfig*> listed;
        listed.reserve(tags.size());
        for (const std::shared_ptr<TagConfig>& tag : tags) listed.push_back(tag.get());
        assign(std::move(listed), std::make_shared<std::vector<std::shared_ptr<TagConfig>>>(std::move(tags)), version);
    }

private:
    struct Slot {
        uint32_t ioa = 0;
        TagConfig* tag = nullptr;
    };
    static constexpr std::size_t MAX_PROBE = 8;

    std::size_t hash(uint32_t ioa) const {
        if (scatter_) return static_cast<std::size_t>((ioa * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
        // Low bits kept in order, the higher octets folded in.
        return (ioa ^ (ioa >> 11) ^ (ioa >> 19)) & mask_;
    }

    // When the addresses span at most 4 per tag, a table by offset from the
    // lowest: one step per lookup, and no larger than the hash table (8 octets
    // per address against at least 32 per tag). false (nothing built) otherwise.
    bool fillDense(const std::vector<TagConfig*>& listed) {
        uint32_t low = listed.front()->ioa, high = low;
        for (const TagConfig* tag : listed) {
            low = std::min(low, tag->ioa);
            high = std::max(high, tag->ioa);
        }
        const uint64_t span = uint64_t{high} - low + 1;
        if (span > 4 * uint64_t{listed.size()}) return false;
        dense_.assign(static_cast<std::size_t>(span), nullptr);
        for (TagConfig* tag : listed) dense_[tag->ioa - low] = tag;
        base_ = low;
        return true;
    }

    // Places every kept tag; returns the longest probe run it needed.
    std::size_t fill(const std::vector<TagConfig*>& listed) {
        slots_.assign(mask_ + 1, Slot{});
        std::size_t longest = 0;
        for (TagConfig* tag : listed) {
            std::size_t i = hash(tag->ioa), run = 0;
            while (slots_[i].tag != nullptr) i = (i + 1) & mask_, ++run;
            slots_[i] = Slot{tag->ioa, tag};
            if (run > longest) longest = run;
        }
        return longest;
    }

    std::vector<TagConfig*> dense_;  // by IOA - base_, when the addresses are dense
    uint32_t base_ = 0;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::shared_ptr<const void> keeper_;
    std::size_t mask_ = 0;
    unsigned bits_ = 1;
    bool scatter_ = false;
    uint64_t version_ = NO_VERSION;
};
