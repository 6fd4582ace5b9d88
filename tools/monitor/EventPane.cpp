/*
 * Reads the event stream through the plug-in's function pointers and keeps the newest KEPT lines
 * in a deque; begin() must succeed before poll() does anything, and end() closes the stream.
 */
#include "EventPane.h"

#include "EventFormat.h"

bool EventPane::begin(EventWatch::OpenFn open, EventWatch::CloseFn close, EventWatch::CursorFn cursor,
                      EventWatch::ReadFn read) {
    if (!open || !close || !cursor || !read || open(CAPACITY) < 0) return false;
    close_ = close;
    read_ = read;
    cursor_.size = sizeof cursor_;
    open_ = cursor(&cursor_, IEC104_EVENTS_FROM_OLDEST) == 0;
    if (!open_) close();
    return open_;
}

void EventPane::poll(const EventNames& names) {
    if (!open_) return;
    IEC104Event records[256];
    for (;;) {
        records[0].size = sizeof(IEC104Event);
        const int n = read_(&cursor_, records, 256);
        for (int i = 0; i < n; ++i) {
            lines_.push_back(EventFormat::line(records[i], names));
            if (lines_.size() > KEPT) lines_.pop_front();
        }
        // A batch short of 256, also zero or a negative result, means nothing is left for now; a
        // full one is followed by another read.
        if (n < 256) return;
    }
}

std::vector<std::string> EventPane::latest(std::size_t n) const {
    const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

void EventPane::end() {
    if (open_) close_();
    open_ = false;
}
