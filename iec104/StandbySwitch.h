// Hot standby of the whole driver, process-wide like the host's tag table. In standby every
// connection is established and supervised (TESTFR) but kept stopped: no STARTDT, no
// interrogation, no clock synchronisation, no commands. Made active, each connection sends
// STARTDT act and interrogates on its confirmation. The switch stays as the host set it across
// driver runs, so a driver started in standby never sends STARTDT.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class StandbySwitch {
public:
    bool standby() const { return standby_.load(std::memory_order_acquire); }
    // Sets the state and wakes every connection that watches it; true when it changed.
    bool set(bool standby);

    // `wake` is called (from set's caller's thread) whenever the state changes, until unwatch(token).
    uint64_t watch(std::function<void()> wake);
    void unwatch(uint64_t token);

private:
    std::atomic<bool> standby_{false};
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
    uint64_t lastToken_ = 0;
};

extern StandbySwitch g_standby;
