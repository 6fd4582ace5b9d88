#include "driver/IEC60870_5_104_Master_Driver.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "iec104/ClientHandler.h"
#include "iec104/ConnectionRegistry.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/StandbySwitch.h"
#include "log/Logger.h"

namespace {
constexpr std::chrono::milliseconds SUPERVISOR_POLL_PERIOD{500};
}

void IEC60870_5_104_Master_Driver::setConfig(std::shared_ptr<const MasterConfig> config) {
    masterConfig = std::move(config);
    connectionStatus.clear();
    if (masterConfig) {
        connectionStatus.reserve(masterConfig->masters.size());
        for (const MasterConnectionConfig& mc : masterConfig->masters) {
            connectionStatus.push_back(std::make_shared<ConnectionStatus>(
                mc.name, mc.network.ipAddress, mc.network.port, mc.masterId, mc.protocol.slaveAddress));
        }
    }
    // Visible from the moment start returns, each connection "not started"
    // until its thread runs.
    registryToken = g_connectionRegistry.publish(connectionStatus);
    running.store(true);
}

void IEC60870_5_104_Master_Driver::serverThreadFuncStop() { running.store(false, std::memory_order_release); }

void IEC60870_5_104_Master_Driver::abandonRun() {
    serverThreadFuncStop();
    // Between runs the host sees no connections, also after a start that failed here.
    g_connectionRegistry.withdraw(registryToken);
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
        MasterInfo info;
        info.name = mc.name;
        info.ipAddress = mc.network.ipAddress;
        info.port = mc.network.port;
        info.tagManager = mc.tagManager;
        info.giInterval = mc.protocol.giInterval;
        info.slaveAddress = mc.protocol.slaveAddress;
        info.tls = mc.tls;
        info.commands = mc.commands;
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
        auto handler = std::make_unique<ClientHandler>(std::move(info));
        handler->start();
        clients.push_back(std::move(handler));
    }

    while (running.load(std::memory_order_acquire)) std::this_thread::sleep_for(SUPERVISOR_POLL_PERIOD);

    std::fputs("[IEC104MasterDriver] thread exiting\n", stdout);
    std::fflush(stdout);
    for (auto& client : clients) client->stop();
    clients.clear();
    // Between runs the host sees no connections.
    g_connectionRegistry.withdraw(registryToken);
    std::fputs("[IEC104MasterDriver] All client thread Stoped\n", stdout);
    std::fflush(stdout);
    Logger::shutdown();
    std::fputs("[IEC104MasterDriver] Logger Shutdown done\n", stdout);
    std::fflush(stdout);
}
