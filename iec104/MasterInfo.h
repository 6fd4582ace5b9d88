#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/ControlConfig.h"
#include "config/FieldSettings.h"
#include "config/TlsConfig.h"

class CommandTracker;
class ConnectionStatus;
class RedundancyGroup;
class StandbySwitch;
class TagManager;

// Settings of one connection, moved from the supervisor into its ClientHandler.
struct MasterInfo {
    std::string name;
    std::string ipAddress;
    uint32_t port = 0;
    bool byHost = false;  // ipAddress is a <Host>: a name or literal resolved per attempt
    std::shared_ptr<TagManager> tagManager;
    uint8_t giInterval = 0;
    uint16_t slaveAddress = 0;
    TlsConfig tls;  // disabled: plain TCP
    // Control direction (opt-in): the command tags' life, clock sync, counter interrogation.
    std::shared_ptr<CommandTracker> commands;
    ControlConfig control;
    // Opt-in field settings; the window and timers below are used only when
    // settings.applyWindow / applyTimers say so.
    FieldSettings settings;
    uint8_t k = 12;
    uint8_t w = 8;
    uint8_t t0 = 30;
    uint8_t t1 = 15;
    uint8_t t2 = 10;
    uint8_t t3 = 20;
    // What the host sees of this connection; the handler makes its own when none is given.
    std::shared_ptr<ConnectionStatus> status;
    // Position in the configuration's connection list (file order); -1 outside a driver run.
    int32_t connectionIndex = -1;
    // Hot standby of the host pair (opt-in): null, the connection is always active.
    StandbySwitch* standby = nullptr;
    // One path of a redundancy group (opt-in): the group decides when this connection may
    // start data transfer. Null: a connection of its own.
    std::shared_ptr<RedundancyGroup> group;
    std::size_t path = 0;

    MasterInfo() = default;
    MasterInfo(MasterInfo&&) = default;
    MasterInfo& operator=(MasterInfo&&) = default;
    MasterInfo(const MasterInfo&) = delete;
    MasterInfo& operator=(const MasterInfo&) = delete;
};
