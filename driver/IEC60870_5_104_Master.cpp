#include "driver/IEC60870_5_104_Master.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <exception>
#include <utility>

#include "config/MasterConfigParser.h"
#include "driver/CommandWrite.h"
#include "driver/DescriptorRoom.h"

namespace {

// The host index table, the connection list and the logger exist once per
// process, so one driver object runs at a time: the one that holds the slot
// from its start until its stop. `tableObject` is the object whose accepted
// file made the host index table; another object's reads and writes by
// index are refused rather than served from that table.
std::mutex slotMutex;
const IEC60870_5_104_Master* runningObject = nullptr;
std::atomic<const IEC60870_5_104_Master*> tableObject{nullptr};

bool claimSlot(const IEC60870_5_104_Master* object) {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (runningObject != nullptr && runningObject != object) return false;
    runningObject = object;
    return true;
}

void releaseSlot(const IEC60870_5_104_Master* object) {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (runningObject == object) runningObject = nullptr;
}

bool servesAnotherObject(const IEC60870_5_104_Master* object) {
    const IEC60870_5_104_Master* owner = tableObject.load(std::memory_order_acquire);
    return owner != nullptr && owner != object;
}

}  // namespace

IEC60870_5_104_Master::~IEC60870_5_104_Master() {
    IEC60870_5_104_Master::stop();
    // Another object made at this address later must not pass for this one.
    const IEC60870_5_104_Master* self = this;
    tableObject.compare_exchange_strong(self, nullptr);
}

bool IEC60870_5_104_Master::start(const std::string& path) {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (running.load()) return true;
    if (!claimSlot(this)) {
        // Its file is not even read: a parse would replace the running
        // object's host index table and log level.
        std::fputs("[IEC104] Another driver object is running in this process; stop it before starting this one\n",
                   stderr);
        std::fflush(stderr);
        return false;
    }
    configPath = path;
    // The time zone is read here, once per start and in the host's thread,
    // before any thread of the driver formats or converts a time (picking up
    // a zone changed since the previous run). Threads then only convert
    // with localtime_r, which never reads it again: a tzset() on another
    // thread frees and replaces the zone's strings while the host may be
    // formatting a time.
    tzset();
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
        releaseSlot(this);
        return false;
    }
    // A socket and an eventfd per connection path, and a few more.
    std::size_t descriptors = 64;
    for (const MasterConnectionConfig& mc : config->masters) descriptors += 2 * (1 + mc.network.redundant.size());
    DescriptorRoom::reserve(descriptors);
    // The accepted file has published its tags as the host index table.
    tableObject.store(this, std::memory_order_release);
    driver.setConfig(std::shared_ptr<const MasterConfig>(std::move(config)));
    try {
        serverThread = std::thread([this] { driver.serverThreadFunc(); });
    } catch (const std::exception& e) {
        // Out of threads or memory: nothing runs, so the driver stays stopped
        // and says so, and the host's call returns instead of unwinding.
        driver.abandonRun();
        std::fprintf(stderr, "[IEC104] Driver thread could not be started: %s\n", e.what());
        std::fflush(stderr);
        releaseSlot(this);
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
    releaseSlot(this);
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
    if (servesAnotherObject(this)) {
        std::fputs("Read Tag Fail: the host indices name the tags of another driver object\n", stdout);
        std::fputs("Read Tag Fail: IEC104 Master Read\n", stdout);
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

bool IEC60870_5_104_Master::writeTag(int index, double value) {
    if (servesAnotherObject(this)) {
        std::fputs("Write Tag Fail: the host indices name the tags of another driver object\n", stderr);
        std::fflush(stderr);
        return false;
    }
    return writeCommandTag(index, value);
}
