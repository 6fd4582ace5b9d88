// The value records of one ASDU, collected while its objects are decoded and
// handed to the event stream together once the ASDU is done: one claim of
// sequence numbers per ASDU, its objects consecutive in the stream, a few
// words each (EventRingLayout.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "IEC104MasterPlugin.h"
#include "iec104/EventRingLayout.h"
#include "iec104/EventStream.h"
#include "iec104/IEC104InformationObject.h"
#include "tags/TagConfig.h"

class EventBatch {
public:
    // The time word of an object without a time tag (in a batch of a type
    // with time tags: the last object, whose tag was cut off).
    static constexpr int64_t NO_TIME_TAG = eventring::NO_TIME_TAG;

    // The objects of one ASDU: its connection, type, cause, whether its type
    // carries time tags, and when it arrived.
    EventBatch(int32_t connection, uint8_t typeId, uint8_t cot, bool timed, int64_t arrivalMs,
               EventStream& stream = g_eventStream)
        : stream_(stream),
          connection_(connection),
          typeId_(typeId),
          cot_(cot),
          timed_(timed),
          arrivalMs_(arrivalMs),
          next_(words_ + eventring::VALUES_HEADER_WORDS),
          end_(next_ + eventring::MAX_VALUES * (timed ? 3 : 2)) {}
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;
    ~EventBatch() { flush(); }

    // One decoded object and the tag it went into (nullptr: no tag has its
    // address). Only an object of a type with time tags has a time, and the
    // decoder makes the batch of such a type timed.
    __attribute__((always_inline)) void add(const IEC104InformationObject& obj, const TagConfig* tag) {
        if (__builtin_expect(obj.ioa > eventring::MAX_IOA, 0)) {
            addRecord(obj.ioa, tag ? static_cast<int32_t>(tag->index) : -1, obj.quality, obj.value, timeOf(obj));
            return;
        }
        uint64_t* const o = room();
        o[0] = eventring::objectWord0(tag ? static_cast<int32_t>(tag->index) : -1, obj.ioa, obj.quality);
        o[1] = eventring::bitsOf(obj.value);
        if (timed_) {
            o[2] = static_cast<uint64_t>(timeOf(obj));
            next_ = o + 3;
        } else {
            next_ = o + 2;
        }
    }

    // The same from its fields (`time`: ms, eventring::TIME_INVALID or
    // NO_TIME_TAG; a time in a batch of a type without time tags makes the
    // object a record of its own).
    void add(uint32_t ioa, int32_t hostIndex, uint8_t quality, double value, int64_t time) {
        if (ioa > eventring::MAX_IOA || (!timed_ && time != NO_TIME_TAG)) {
            addRecord(ioa, hostIndex, quality, value, time);
            return;
        }
        uint64_t* const o = room();
        o[0] = eventring::objectWord0(hostIndex, ioa, quality);
        o[1] = eventring::bitsOf(value);
        if (timed_) {
            o[2] = static_cast<uint64_t>(time);
            next_ = o + 3;
        } else {
            next_ = o + 2;
        }
    }

    void flush() {
        uint64_t* const objects = words_ + eventring::VALUES_HEADER_WORDS;
        if (next_ == objects) return;
        const std::size_t count = static_cast<std::size_t>(next_ - objects) / (timed_ ? 3 : 2);
        words_[1] = eventring::valuesWord1(timed_, count, typeId_, cot_, connection_);
        words_[2] = static_cast<uint64_t>(arrivalMs_);
        stream_.publishValues(words_);
        next_ = objects;
    }

private:
    // A time tag that is not valid is kept as such, without its time.
    static int64_t timeOf(const IEC104InformationObject& obj) {
        if (obj.timeInvalid) return eventring::TIME_INVALID;
        if (!obj.time) return NO_TIME_TAG;
        return std::chrono::duration_cast<std::chrono::milliseconds>(obj.time->time_since_epoch()).count();
    }
    // Where the next object's words go: a full batch goes out first.
    uint64_t* room() {
        if (__builtin_expect(next_ == end_, 0)) flush();
        return next_;
    }

    // An object the compact form has no room for, as a record of its own.
    void addRecord(uint32_t ioa, int32_t hostIndex, uint8_t quality, double value, int64_t time) {
        flush();
        IEC104Event e{};
        e.kind = IEC104_EVENT_VALUE;
        e.type_id = typeId_;
        e.cot = cot_;
        e.host_index = hostIndex;
        e.connection = connection_;
        e.ioa = ioa;
        e.quality = quality;
        e.has_time_tag = time != NO_TIME_TAG;
        e.time_invalid = time == eventring::TIME_INVALID;
        e.value = value;
        e.time_tag_ms = e.has_time_tag && !e.time_invalid ? time : 0;
        e.arrival_ms = arrivalMs_;
        stream_.publish(&e, 1);
    }

    EventStream& stream_;
    const int32_t connection_;
    const uint8_t typeId_;
    const uint8_t cot_;
    const bool timed_;
    const int64_t arrivalMs_;
    uint64_t* next_;       // where the next object's words go
    uint64_t* const end_;  // one past the last object's
    uint64_t words_[eventring::VALUES_HEADER_WORDS + 3 * eventring::MAX_VALUES];
};
