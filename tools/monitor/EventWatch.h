// iec104-monitor --events: the driver's sequence of events as lines (or one
// JSON object per record with --json), from the start of the driver until
// a stop signal or the end of --seconds.
#pragma once

#include <chrono>
#include <functional>

#include "EventNames.h"
#include "IEC104MasterPlugin.h"

class EventWatch {
public:
    using OpenFn = int (*)(uint32_t);
    using CloseFn = int (*)();
    using CursorFn = int (*)(IEC104EventCursor*, int);
    using ReadFn = int (*)(IEC104EventCursor*, IEC104Event*, int);

    OpenFn open = nullptr;
    CloseFn close = nullptr;
    CursorFn cursor = nullptr;
    ReadFn read = nullptr;

    static constexpr uint32_t CAPACITY = 1u << 18;

    bool available() const { return open && close && cursor && read; }

    // Opens the stream and points the cursor at its first record; before the
    // driver starts, so its first link records are shown too. false when the
    // plug-in has no stream or it cannot be opened.
    bool begin();
    // Prints every record as it comes to `fd` until waitForStop (called with
    // the time to wait; true once a stop was asked for) says to stop; then
    // what is still in the stream. false when `fd` cannot be written.
    bool run(const EventNames& names, bool json, int fd,
             const std::function<bool(std::chrono::milliseconds)>& waitForStop);
    // Prints what is in the stream now; false when `fd` cannot be written.
    bool drain(const EventNames& names, bool json, int fd);
    void end();

private:
    IEC104EventCursor cursor_{};
    bool opened_ = false;
};
