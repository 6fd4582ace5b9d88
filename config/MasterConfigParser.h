#pragma once

#include <memory>
#include <string>

#include "config/MasterConfig.h"

class ConfigDiagnostics;

class MasterConfigParser {
public:
    // Reads and checks the XML file. On success the tags are in their
    // connections' tag managers and the host index table is replaced by this
    // configuration's tags. On failure: one line on standard error, an empty
    // pointer, and the previous host index table stays in place. Parses on
    // different threads run one after the other.
    // After each of those lines comes one more saying where and why (file,
    // line, connection, element or attribute); see ConfigDiagnostics.h.
    static std::shared_ptr<MasterConfig> parseFromFile(const std::string& path);
    // The same parse, every finding handed to `sink` (which then writes
    // whatever it writes instead of the lines above).
    static std::shared_ptr<MasterConfig> parseFromFile(const std::string& path, ConfigDiagnostics& sink);
};
