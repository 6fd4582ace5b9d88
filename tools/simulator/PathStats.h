// What one path (listening address) of a simulated outstation has seen.
#pragma once

#include "PathCut.h"

#include <chrono>
#include <cstdint>

struct PathStats {
    using Time = std::chrono::steady_clock::time_point;
    uint16_t port = 0;
    uint32_t connectionsOpen = 0;
    uint64_t connections = 0;  // accepted (including those a cut closed at once)
    bool started = false;      // a connection of this path is in data transfer
    uint64_t startDts = 0;     // STARTDT act received and confirmed
    Time lastStartDtAt{};      // when the last one arrived
    PathCut cut = PathCut::None;
    Time cutAt{};              // when the cut began
    // Silence: when the first frame that went unanswered arrived after the cut (Time{}: none yet).
    Time firstUnansweredAt{};
};
