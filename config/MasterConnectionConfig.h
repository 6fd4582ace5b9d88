#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/CommandTagEntry.h"
#include "config/ControlConfig.h"
#include "config/FieldSettings.h"
#include "config/NetworkConfig.h"
#include "config/ProtocolConfig.h"
#include "config/TlsConfig.h"

class TagManager;

// One <MasterConnection>: one outstation and its tag table.
struct MasterConnectionConfig {
    int32_t masterId;
    std::string name;
    NetworkConfig network;
    ProtocolConfig protocol;
    std::shared_ptr<TagManager> tagManager;  // shared with the running connection
    TlsConfig tls;                           // <Network><Tls>; disabled when absent
    // Control direction, empty / off unless the file asks for it.
    std::vector<CommandTagEntry> commandTags;  // the command tags in file order
    ControlConfig control;
    FieldSettings settings;  // opt-in field settings of <Protocol>
};
