/*
 * Keeps the standby flag and the wake callbacks under one mutex; set calls the wakes while holding
 * it, so a wake must not call set, watch or unwatch.
 */
#include "iec104/StandbySwitch.h"

#include <algorithm>

StandbySwitch g_standby;

bool StandbySwitch::set(bool standby) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (standby_.exchange(standby, std::memory_order_acq_rel) == standby) return false;
    for (auto& w : watchers_) w.second();
    return true;
}

uint64_t StandbySwitch::watch(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.emplace_back(++lastToken_, std::move(wake));
    return lastToken_;
}

void StandbySwitch::unwatch(uint64_t token) {
    // Waits for a set in progress, so the wake is not called after this returns.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto mine = [token](const auto& w) { return w.first == token; };
    watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(), mine), watchers_.end());
}
