#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/MasterConfig.h"

class CommandTracker;
class ConnectionStatus;

// The connection supervisor: turns a parsed configuration into one running
// ClientHandler per outstation, in file order, and stops them again.
class IEC60870_5_104_Master_Driver {
public:
    IEC60870_5_104_Master_Driver() = default;
    ~IEC60870_5_104_Master_Driver() = default;
    IEC60870_5_104_Master_Driver(const IEC60870_5_104_Master_Driver&) = delete;
    IEC60870_5_104_Master_Driver& operator=(const IEC60870_5_104_Master_Driver&) = delete;

    // Replaces the configuration of an earlier run and arms the next run;
    // publishes the run's connection status objects (g_connectionRegistry),
    // which the run withdraws when its connections have stopped.
    // Only while no supervisor thread exists.
    void setConfig(std::shared_ptr<const MasterConfig> config);
    // Body of the supervisor thread; returns when the run has ended.
    void serverThreadFunc();
    // Asks the supervisor thread to end; does not wait.
    void serverThreadFuncStop();
    // The run armed by setConfig will not happen (its supervisor thread
    // could not be created): its connections are withdrawn at once.
    void abandonRun();

private:
    std::shared_ptr<const MasterConfig> masterConfig;
    std::atomic<bool> running{false};
    std::vector<std::shared_ptr<ConnectionStatus>> connectionStatus;  // one per master, file order
    std::vector<std::shared_ptr<CommandTracker>> commandTrackers;    // one per master, null without command tags
    uint64_t registryToken = 0;
    // Per connection its paths' records (one: the connection's own); see PathRegistry.
    std::vector<std::vector<std::shared_ptr<ConnectionStatus>>> pathStatus;
    uint64_t pathRegistryToken = 0;
};
