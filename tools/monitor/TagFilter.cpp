/*
 * Tests names against one pattern, by fnmatch or substring search as settled at construction.
 */
#include "TagFilter.h"

#include <fnmatch.h>

#include <utility>

// glob_ reads the member, as the parameter has been moved from; this needs pattern_ declared
// before glob_.
TagFilter::TagFilter(std::string pattern)
    : pattern_(std::move(pattern)), glob_(pattern_.find_first_of("*?[") != std::string::npos) {}

bool TagFilter::matches(const std::string& name) const {
    if (pattern_.empty()) return true;
    if (glob_) return fnmatch(pattern_.c_str(), name.c_str(), 0) == 0;
    return name.find(pattern_) != std::string::npos;
}
