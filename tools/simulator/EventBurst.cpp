#include "EventBurst.h"

#include "AsduWriter.h"
#include "Cp56Time.h"
#include "SimServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `when` in steps short enough to notice a stop; false when stopped.
bool sleepUntil(Clock::time_point when, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const Clock::time_point now = Clock::now();
        if (now >= when) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace

bool EventBurst::runOnce(const std::atomic<bool>& stop) {
    if (config_.station < 0 || server_.port(config_.station) == 0) return false;
    const uint8_t perAsdu = std::max<uint8_t>(1, std::min(config_.perAsdu, config_.mostPerAsdu()));
    const uint16_t ca = server_.config(config_.station).commonAddress;
    const Clock::time_point start = Clock::now();
    const auto wallStart = std::chrono::system_clock::now();
    AsduWriter writer(config_.type, 3, ca);
    for (uint64_t j = 0; j < config_.changes && !stop.load();) {
        const uint64_t last = std::min<uint64_t>(config_.changes, j + perAsdu) - 1;
        // Paced: the ASDU goes when its last change is due; each change has its own time.
        std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::now();
        if (config_.ratePerSecond > 0.0) {
            // Whole nanoseconds: changes 20 ms apart are 20 ms apart to the millisecond.
            const auto due = [&](uint64_t i) {
                return std::chrono::nanoseconds(std::llround(static_cast<double>(i) * 1e9 / config_.ratePerSecond));
            };
            if (!sleepUntil(start + due(last), stop)) break;
            for (uint64_t i = j; i <= last; ++i) {
                const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(wallStart + due(i));
                const std::array<uint8_t, 7> tag = Cp56Time::encode(when, utc_);
                const double value = config_.valueOf(next_ + i);
                writer.add(config_.ioa, value, 0, tag.data());
                sent_.push_back({next_ + i, config_.ioa, value,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count()});
            }
        } else {
            const std::array<uint8_t, 7> tag = Cp56Time::encode(wallNow, utc_);
            const int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(wallNow.time_since_epoch()).count();
            for (uint64_t i = j; i <= last; ++i) {
                const double value = config_.valueOf(next_ + i);
                writer.add(config_.ioa, value, 0, tag.data());
                sent_.push_back({next_ + i, config_.ioa, value, ms});
            }
        }
        std::vector<uint8_t> asdu = writer.take();
        // A full queue empties as the master acknowledges.
        while (!server_.sendAsdu(config_.station, asdu)) {
            if (stop.load()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        j = last + 1;
    }
    next_ += config_.changes;
    return true;
}

void EventBurst::runScheduled(const std::atomic<bool>& stop) {
    Clock::time_point at = Clock::now() + std::chrono::milliseconds(config_.afterMs);
    while (sleepUntil(at, stop)) {
        if (!runOnce(stop) || config_.everyMs == 0) return;
        at += std::chrono::milliseconds(config_.everyMs);
    }
}
