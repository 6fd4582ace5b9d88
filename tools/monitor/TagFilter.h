// --filter PATTERN: which stations and tags the monitor shows. A pattern
// with a shell wildcard (* ? [) must match a whole name; any other pattern
// matches when it occurs anywhere in the name. Case-sensitive, like the names.
#pragma once

#include <string>

class TagFilter {
public:
    TagFilter() = default;
    explicit TagFilter(std::string pattern);

    bool active() const { return !pattern_.empty(); }
    const std::string& pattern() const { return pattern_; }
    // An empty filter matches everything.
    bool matches(const std::string& name) const;
    // A tag is shown when its station's name or its own name matches.
    bool matchesTag(const std::string& station, const std::string& name) const {
        return matches(station) || matches(name);
    }

private:
    std::string pattern_;
    bool glob_ = false;
};
