// At most one line per period for a message that can come with every frame
// (an outstation sending the wrong common address floods the log
// otherwise); the lines held back are counted and the next line says how many.
#pragma once

#include <chrono>
#include <cstdint>

class LineRateLimit {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::seconds PERIOD{10};

    // true when a line may be written at `now`; then `suppressed` is the
    // number of lines held back since the previous one. A clock set back
    // lets the line through rather than holding lines for the difference.
    bool allow(Clock::time_point now, uint32_t& suppressed) {
        if (written_ && now >= last_ && now - last_ < PERIOD) {
            if (held_ != UINT32_MAX) ++held_;
            return false;
        }
        suppressed = held_;
        held_ = 0;
        written_ = true;
        last_ = now;
        return true;
    }

private:
    bool written_ = false;
    uint32_t held_ = 0;
    Clock::time_point last_{};
};
