// Sends a BurstConfig's changes through a running SimServer, on the calling
// thread, and keeps a record of every change it sent: what a test compares
// with what the master received.
#pragma once

#include "BurstConfig.h"

#include <atomic>
#include <cstdint>
#include <vector>

class SimServer;

class EventBurst {
public:
    struct Change {
        uint64_t index;      // j, from 0, over every run of the burst
        uint32_t ioa;
        double value;
        int64_t timeTagMs;   // the time tag sent, ms since the Unix epoch
    };

    EventBurst(SimServer& server, BurstConfig config, bool utc) : server_(server), config_(config), utc_(utc) {}

    // One run of the burst: every change queued, paced when a rate is set,
    // waiting while the station's queue is full. Returns early once `stop`
    // is set; false when the station does not exist.
    bool runOnce(const std::atomic<bool>& stop);
    // afterMs, then runs every everyMs (or once) until `stop`.
    void runScheduled(const std::atomic<bool>& stop);

    // What was sent so far (read it once the runs are over).
    const std::vector<Change>& sent() const { return sent_; }

private:
    SimServer& server_;
    const BurstConfig config_;
    const bool utc_;
    uint64_t next_ = 0;
    std::vector<Change> sent_;
};
