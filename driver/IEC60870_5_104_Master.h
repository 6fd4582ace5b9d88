/*
 * Declares the plug-in object that puts the connection supervisor and its thread behind the host's
 * driver interface.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "IEC104MasterPlugin.h"
#include "driver/IEC60870_5_104_Master_Driver.h"

// The driver object a host creates through `create`.
class IEC60870_5_104_Master : public IDDriver {
public:
    IEC60870_5_104_Master() = default;
    ~IEC60870_5_104_Master() override;
    IEC60870_5_104_Master(const IEC60870_5_104_Master&) = delete;
    IEC60870_5_104_Master& operator=(const IEC60870_5_104_Master&) = delete;

    bool start(const std::string& configPath) override;
    void stop() override;
    // Performs only the stop; a new run needs a call to start.
    bool restart() override;
    std::string status() override;
    bool onHotReload() override;
    int readTag(int index, ExternTagData* data) override;
    bool writeTag(int index, double value) override;

    static void resetGlobals();

private:
    IEC60870_5_104_Master_Driver driver;
    std::thread serverThread;
    // Atomic because status reads it without taking the mutex.
    std::atomic<bool> running{false};
    // stop holds this through the join, so a concurrent start waits until the old thread has
    // ended.
    std::mutex lifecycleMutex;
    std::string configPath;
};
