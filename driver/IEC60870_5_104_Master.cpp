#include "driver/IEC60870_5_104_Master.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "config/MasterConfigParser.h"
#include "driver/CommandWrite.h"

IEC60870_5_104_Master::~IEC60870_5_104_Master() { IEC60870_5_104_Master::stop(); }

bool IEC60870_5_104_Master::start(const std::string& path) {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (running.load()) return true;
    configPath = path;
    std::fprintf(stdout, "[IEC104MasterDriver] started with config: %s\n", configPath.c_str());
    std::fflush(stdout);
    std::shared_ptr<MasterConfig> config = MasterConfigParser::parseFromFile(configPath);
#if defined(__GLIBC__)
    // The XML document is gone; hand its heap back instead of keeping it
    // resident for the whole run (megabytes for a large tag list).
    malloc_trim(0);
#endif
    if (!config) {
        std::fputs("[IEC104] Failed to parse config\n", stderr);
        std::fflush(stderr);
        return false;
    }
    driver.setConfig(std::shared_ptr<const MasterConfig>(std::move(config)));
    try {
        serverThread = std::thread([this] { driver.serverThreadFunc(); });
    } catch (const std::exception& e) {
        // Out of threads or memory: nothing runs, so the driver stays stopped
        // and says so, and the host's call returns instead of unwinding.
        driver.serverThreadFuncStop();
        std::fprintf(stderr, "[IEC104] Driver thread could not be started: %s\n", e.what());
        std::fflush(stderr);
        return false;
    }
    running.store(true);
    std::fputs("[IEC104] Driver started\n", stdout);
    std::fflush(stdout);
    return true;
}

void IEC60870_5_104_Master::stop() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (!running.load()) return;
    driver.serverThreadFuncStop();
    if (serverThread.joinable()) serverThread.join();
    running.store(false);
    std::fputs("[IEC104MasterDriver] stopped Final. Now you will start again\n", stdout);
    std::fflush(stdout);
}

bool IEC60870_5_104_Master::restart() {
    stop();
    return true;
}

std::string IEC60870_5_104_Master::status() { return running.load() ? "Running" : "Stopped"; }

bool IEC60870_5_104_Master::onHotReload() {
    std::fputs("[IEC104MasterDriver] hot reload\n", stdout);
    std::fflush(stdout);
    resetGlobals();
    return true;
}

void IEC60870_5_104_Master::resetGlobals() {
    std::fputs("[IEC104MasterDriver] globals reset\n", stdout);
    std::fflush(stdout);
}

int IEC60870_5_104_Master::readTag(int index, ExternTagData* data) {
    if (data == nullptr) {
        std::fputs("Read Tag Fail: null pointer\n", stdout);
        std::fflush(stdout);
        return -1;
    }
    // Sign extension: -1 becomes the largest index and is rejected as out of range.
    if (!read_tag_data_by_index(static_cast<std::size_t>(static_cast<long long>(index)), *data)) {
        std::fputs("Read Tag Fail: IEC104 Master Read\n", stdout);
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

bool IEC60870_5_104_Master::writeTag(int index, double value) { return writeCommandTag(index, value); }
