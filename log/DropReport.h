// When the logging thread says how many messages the full ring cost: at
// most once per PERIOD while messages are being dropped, and once more at
// the end of a run for what is left, so a site knows it lost lines.
#pragma once

#include <chrono>
#include <cstdint>

class DropReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds PERIOD{10};

    // The number of messages to report now (dropped since the last report),
    // or 0 when none are or a report was made less than PERIOD ago; `final`
    // reports whatever is left. `droppedTotal` only grows.
    uint64_t due(uint64_t droppedTotal, Clock::time_point now, bool final) {
        if (droppedTotal <= reported_) return 0;
        if (!final && reportedOnce_ && now - last_ < PERIOD) return 0;
        const uint64_t count = droppedTotal - reported_;
        reported_ = droppedTotal;
        reportedOnce_ = true;
        last_ = now;
        return count;
    }

private:
    uint64_t reported_ = 0;
    bool reportedOnce_ = false;
    Clock::time_point last_{};
};
