#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/ControlConfig.h"
#include "config/FieldSettings.h"
#include "config/NetworkConfig.h"
#include "config/ProtocolConfig.h"
#include "config/TlsConfig.h"

class CommandTracker;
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
    std::shared_ptr<CommandTracker> commands;  // created with the first command tag
    ControlConfig control;
    FieldSettings settings;  // opt-in field settings of <Protocol>
};
