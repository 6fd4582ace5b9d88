// What the monitor knows to name the records of the event stream with:
// station names by connection index, tag names by host index.
#pragma once

#include <string>
#include <vector>

struct EventNames {
    std::vector<std::string> stations;  // by connection index
    std::vector<std::string> tags;      // by host index; "" for an index without a tag

    const std::string* station(int index) const {
        return index >= 0 && static_cast<std::size_t>(index) < stations.size() ? &stations[index] : nullptr;
    }
    const std::string* tag(int index) const {
        return index >= 0 && static_cast<std::size_t>(index) < tags.size() && !tags[index].empty() ? &tags[index]
                                                                                                      : nullptr;
    }
};
