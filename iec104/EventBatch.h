// The value records of one ASDU, collected while its objects are decoded and
// handed to the event stream together once the ASDU is done: one claim of
// sequence numbers per ASDU, and its objects consecutive in the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "IEC104MasterPlugin.h"
#include "iec104/EventStream.h"
#include "iec104/IEC104InformationObject.h"
#include "tags/TagConfig.h"

class EventBatch {
public:
    EventBatch(int32_t connection, uint8_t typeId, int64_t arrivalMs)
        : connection_(connection), typeId_(typeId), arrivalMs_(arrivalMs) {}
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;
    ~EventBatch() { flush(); }

    // One decoded object and the tag it went into (nullptr: no tag has its address).
    __attribute__((always_inline)) void add(const IEC104InformationObject& obj, const TagConfig* tag) {
        if (count_ == EventStream::BATCH_RECORDS) flush();
        IEC104Event& e = records_[count_++];
        e.kind = IEC104_EVENT_VALUE;
        e.code = 0;
        e.type_id = typeId_;
        e.cot = obj.cot;
        e.host_index = tag ? static_cast<int32_t>(tag->index) : -1;
        e.connection = connection_;
        e.ioa = obj.ioa;
        e.quality = obj.quality;
        // A time tag that is not valid is kept as such, without its time.
        e.has_time_tag = obj.time.has_value() || obj.timeInvalid;
        e.time_invalid = obj.timeInvalid;
        e.negative = 0;
        e.value = obj.value;
        e.time_tag_ms =
            obj.time ? std::chrono::duration_cast<std::chrono::milliseconds>(obj.time->time_since_epoch()).count() : 0;
        e.arrival_ms = arrivalMs_;
    }

    void flush() {
        g_eventStream.publish(records_, count_);
        count_ = 0;
    }

private:
    const int32_t connection_;
    const uint8_t typeId_;
    const int64_t arrivalMs_;
    std::size_t count_ = 0;
    IEC104Event records_[EventStream::BATCH_RECORDS];
};
