#include "driver/IEC60870_5_104_Master_Driver.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "iec104/ClientHandler.h"
#include "iec104/CommandTracker.h"
#include "iec104/ConnectionRegistry.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/PathRegistry.h"
#include "iec104/RedundancyGroup.h"
#include "iec104/StandbySwitch.h"
#include "log/Logger.h"

namespace {
// A stop request can go unnoticed for up to about this long, which the joining caller waits out.
constexpr std::chrono::milliseconds SUPERVISOR_POLL_PERIOD{500};
}

void IEC60870_5_104_Master_Driver::setConfig(std::shared_ptr<const MasterConfig> config) {
    masterConfig = std::move(config);
    connectionStatus.clear();
    commandTrackers.clear();
    if (masterConfig) {
        connectionStatus.reserve(masterConfig->masters.size());
        commandTrackers.reserve(masterConfig->masters.size());
        for (const MasterConnectionConfig& mc : masterConfig->masters) {
            connectionStatus.push_back(std::make_shared<ConnectionStatus>(
                mc.name, mc.network.ipAddress, mc.network.port, mc.masterId, mc.protocol.slaveAddress));
            commandTrackers.push_back(CommandTracker::forConnection(mc));
        }
    }
    // Visible from the moment start returns, each connection "not started"
    // until its thread runs.
    // The paths of each connection: the connection's own record for one path; with <Redundant>
    // paths, a record per path beside the connection's (which the group keeps).
    pathStatus.clear();
    if (masterConfig) {
        for (std::size_t i = 0; i < masterConfig->masters.size(); ++i) {
            const MasterConnectionConfig& mc = masterConfig->masters[i];
            std::vector<std::shared_ptr<ConnectionStatus>> paths;
            if (mc.network.redundant.empty()) {
                paths.push_back(connectionStatus[i]);
            } else {
                paths.push_back(std::make_shared<ConnectionStatus>(mc.name, mc.network.ipAddress, mc.network.port,
                                                                   mc.masterId, mc.protocol.slaveAddress));
                for (std::size_t p = 0; p < mc.network.redundant.size(); ++p)
                    paths.push_back(std::make_shared<ConnectionStatus>(
                        mc.name + "/" + std::to_string(p + 2), mc.network.redundant[p].ipAddress,
                        mc.network.redundant[p].port, mc.masterId, mc.protocol.slaveAddress));
            }
            pathStatus.push_back(std::move(paths));
        }
    }
    pathRegistryToken = g_pathRegistry.publish(pathStatus);
    registryToken = g_connectionRegistry.publish(connectionStatus);
    running.store(true);
}

void IEC60870_5_104_Master_Driver::serverThreadFuncStop() { running.store(false, std::memory_order_release); }

void IEC60870_5_104_Master_Driver::abandonRun() {
    serverThreadFuncStop();
    // Between runs the host sees no connections, also after a start that failed here.
    g_connectionRegistry.withdraw(registryToken);
    g_pathRegistry.withdraw(pathRegistryToken);
}

void IEC60870_5_104_Master_Driver::serverThreadFunc() {
    if (!masterConfig) {
        std::fputs("[IEC104] No config provided, thread exit\n", stderr);
        std::fflush(stderr);
        return;
    }
    Logger::init();
    // DEBUG unless the file's <DriverLogLevel> chooses another level.
    Logger::setLevel(masterConfig->driverLogLevel);
    Logger::log(Logger::INFO, "Starting IEC104 Master Driver..... ");

    std::vector<std::unique_ptr<ClientHandler>> clients;
    clients.reserve(masterConfig->masters.size());
    for (std::size_t i = 0; i < masterConfig->masters.size(); ++i) {
        const MasterConnectionConfig& mc = masterConfig->masters[i];
        // A connection with <Redundant> paths: one handler per path, one group deciding which
        // path is in data transfer; the host's record of the connection is the group's.
        const std::size_t pathCount = 1 + mc.network.redundant.size();
        std::shared_ptr<RedundancyGroup> group;
        if (pathCount > 1) group = std::make_shared<RedundancyGroup>(pathCount, connectionStatus[i]);
        for (std::size_t path = 0; path < pathCount; ++path) {
            MasterInfo info;
            info.name = mc.name;
            info.ipAddress = mc.network.ipAddress;
            info.port = mc.network.port;
            info.tagManager = mc.tagManager;
            info.giInterval = mc.protocol.giInterval;
            info.slaveAddress = mc.protocol.slaveAddress;
            info.tls = mc.tls;
            info.commands = commandTrackers[i];
            info.control = mc.control;
            info.byHost = mc.network.byHost;
            info.settings = mc.settings;
            info.k = mc.protocol.k;
            info.w = mc.protocol.w;
            info.t0 = mc.protocol.t0;
            info.t1 = mc.protocol.t1;
            info.t2 = mc.protocol.t2;
            info.t3 = mc.protocol.t3;
            info.status = connectionStatus[i];
            info.connectionIndex = static_cast<int32_t>(i);
            info.standby = &g_standby;
            if (group) {
                info.group = group;
                info.path = path;
                info.status = pathStatus[i][path];
                if (path > 0) {
                    const RedundantPath& r = mc.network.redundant[path - 1];
                    info.name = mc.name + "/" + std::to_string(path + 1);
                    info.ipAddress = r.ipAddress;
                    info.port = r.port;
                    info.byHost = false;
                }
            }
            auto handler = std::make_unique<ClientHandler>(std::move(info));
            handler->start();
            clients.push_back(std::move(handler));
        }
        if (group) connectionStatus[i]->setState(ConnectionStatus::State::Connecting);
    }

    while (running.load(std::memory_order_acquire)) std::this_thread::sleep_for(SUPERVISOR_POLL_PERIOD);

    std::fputs("[IEC104MasterDriver] thread exiting\n", stdout);
    std::fflush(stdout);
    for (auto& client : clients) client->stop();
    clients.clear();
#if defined(__GLIBC__)
    // The connection objects were this thread's, in a malloc arena of its
    // own that keeps its freed pages resident (3.5 MiB for 1,000 connections)
    // once the thread has ended: handed back to the kernel now.
    malloc_trim(0);
#endif
    // Between runs the host sees no connections.
    for (const auto& paths : pathStatus)
        if (paths.size() > 1) paths.front()->setState(ConnectionStatus::State::NotStarted);
    g_connectionRegistry.withdraw(registryToken);
    g_pathRegistry.withdraw(pathRegistryToken);
    std::fputs("[IEC104MasterDriver] All client thread Stoped\n", stdout);
    std::fflush(stdout);
    Logger::shutdown();
    std::fputs("[IEC104MasterDriver] Logger Shutdown done\n", stdout);
    std::fflush(stdout);
}
