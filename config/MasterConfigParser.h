#pragma once

#include <memory>
#include <string>

#include "config/MasterConfig.h"

class MasterConfigParser {
public:
    // Reads and checks the XML file. On success the tags are in their
    // connections' tag managers and the host index table is replaced by this
    // configuration's tags. On failure: one line on standard error, an empty
    // pointer, and the previous host index table stays in place. Parses on
    // different threads run one after the other.
    static std::shared_ptr<MasterConfig> parseFromFile(const std::string& path);
};
