// The host index table of a configuration file, rebuilt from the file itself
// so that the monitor can put names to the indices it reads.
#pragma once

#include <string>
#include <vector>

#include "MonitoredTag.h"

class ConfigTagList {
public:
    // Reads `path` and numbers its tags as the driver does: accepted <Tag>
    // elements in document order get 0, 1, 2, ...; a Tag without Name or
    // Type, or whose masterId names no <MasterConnection>, is skipped; a Tag
    // repeating the Name or the IOA of an earlier accepted Tag of the same
    // connection is refused. Both take no index. false with one line in
    // `error` when the file cannot be read as a configuration.
    bool load(const std::string& path, std::string& error);

    const std::vector<MonitoredTag>& tags() const { return tags_; }

private:
    std::vector<MonitoredTag> tags_;
};
