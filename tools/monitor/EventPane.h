// The terminal view's event pane: the latest events of the driver's
// sequence of events as lines, kept while the pane is hidden too.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "EventNames.h"
#include "EventWatch.h"

class EventPane {
public:
    static constexpr std::size_t KEPT = 200;
    static constexpr uint32_t CAPACITY = 1u << 16;

    // Opens the stream (false for a plug-in without one).
    bool begin(EventWatch::OpenFn open, EventWatch::CloseFn close, EventWatch::CursorFn cursor,
               EventWatch::ReadFn read);
    bool available() const { return open_; }
    // Takes every new record into the kept lines.
    void poll(const EventNames& names);
    // The latest `n` lines, oldest first.
    std::vector<std::string> latest(std::size_t n) const;
    void end();

private:
    bool open_ = false;
    EventWatch::CloseFn close_ = nullptr;
    EventWatch::ReadFn read_ = nullptr;
    IEC104EventCursor cursor_{};
    std::deque<std::string> lines_;
};
