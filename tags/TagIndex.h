#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "tags/TagConfig.h"

struct ExternTagData;

// Host indices are served for positions 0 .. MAX_TAGS-1 only.
constexpr std::size_t MAX_TAGS = 10000;

// The process-wide host index table: position = host index.
// (Interface sketch; the tag store owns and may refine it.)
class TagIndex {
public:
    // Appends an accepted tag; returns its position. While a configuration
    // is being built on this thread the tag goes into that build.
    std::size_t append(std::shared_ptr<TagConfig> tag);
    // Copies value, quality, timestamp of the tag at `index`; false when out of range.
    bool read(std::size_t index, ExternTagData& data) const;
    std::shared_ptr<TagConfig> at(std::size_t index) const;  // empty when out of range
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex;
    std::vector<std::shared_ptr<TagConfig>> table;
};

extern TagIndex g_tagIndex;
