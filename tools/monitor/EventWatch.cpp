/*
 * Copies the event stream to a descriptor as text or JSON: begin() opens it and sets the cursor,
 * run() alternates drain() with a wait, and end() closes it.
 */
#include "EventWatch.h"

#include <string>
#include <vector>

#include "EventFormat.h"
#include "FdWrite.h"

namespace {

// Often enough that the lines follow the events closely, rare enough to cost nothing.
constexpr std::chrono::milliseconds POLL{20};
constexpr int READ_MAX = 1024;

}  // namespace

bool EventWatch::begin() {
    if (!available() || open(CAPACITY) < 0) return false;
    // Set before the cursor call, so that end() still closes the stream when begin() returns false
    // there.
    opened_ = true;
    cursor_ = IEC104EventCursor{};
    cursor_.size = sizeof cursor_;
    return cursor(&cursor_, IEC104_EVENTS_FROM_OLDEST) == 0;
}

bool EventWatch::drain(const EventNames& names, bool json, int fd) {
    std::vector<IEC104Event> records(READ_MAX);
    for (;;) {
        records[0].size = sizeof(IEC104Event);
        const int n = read(&cursor_, records.data(), READ_MAX);
        if (n <= 0) return true;
        std::string out;
        for (int i = 0; i < n; ++i) {
            const IEC104Event& e = records[static_cast<std::size_t>(i)];
            out += json ? EventFormat::json(e, names) : EventFormat::line(e, names);
            out += '\n';
        }
        if (!writeAll(fd, out)) return false;
    }
}

bool EventWatch::run(const EventNames& names, bool json, int fd,
                     const std::function<bool(std::chrono::milliseconds)>& waitForStop) {
    for (;;) {
        if (!drain(names, json, fd)) return false;
        // Events that came in during the last wait are still in the stream when the stop is seen,
        // so one more drain prints them.
        if (waitForStop(POLL)) return drain(names, json, fd);
    }
}

void EventWatch::end() {
    if (opened_) close();
    opened_ = false;
}
