// The iec104_events_* functions: the host's readers of the sequence of events.
#include "IEC104MasterPlugin.h"
#include "iec104/EventStream.h"

namespace {

// The sizes of the records' first versions; later versions only append.
constexpr uint32_t EVENT_V1_SIZE = 64;
constexpr uint32_t CURSOR_V1_SIZE = 24;
static_assert(sizeof(IEC104Event) == EVENT_V1_SIZE, "IEC104Event changed: append fields, keep the first version's");
static_assert(sizeof(IEC104EventCursor) == CURSOR_V1_SIZE,
              "IEC104EventCursor changed: append fields, keep the first version's");

}  // namespace

extern "C" {

int iec104_events_open(uint32_t capacity) {
    const uint32_t used = g_eventStream.open(capacity);
    return used != 0 ? static_cast<int>(used) : -1;
}

int iec104_events_close(void) { return g_eventStream.close() ? 0 : -1; }

int iec104_events_cursor(IEC104EventCursor* cursor, int from) {
    if (cursor == nullptr || cursor->size < CURSOR_V1_SIZE) return -1;
    if (from != IEC104_EVENTS_FROM_OLDEST && from != IEC104_EVENTS_FROM_NEXT) return -1;
    return g_eventStream.initCursor(*cursor, from == IEC104_EVENTS_FROM_NEXT ? EventStream::From::Next
                                                                             : EventStream::From::Oldest)
               ? 0
               : -1;
}

int iec104_events_read(IEC104EventCursor* cursor, IEC104Event* records, int max) {
    if (cursor == nullptr || cursor->size < CURSOR_V1_SIZE || records == nullptr || max < 0 ||
        records->size < EVENT_V1_SIZE)
        return -1;
    return g_eventStream.read(*cursor, records, max, records->size);
}
}
