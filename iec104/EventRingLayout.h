// How records lie in the event ring's words. The ring is made of lines of
// one stamp and seven words; a block is one claim of consecutive lines and
// consecutive sequence numbers, and its first word is the sequence number
// of its first record. Two kinds of block:
//
//   a record: one record of any kind, one line (sequence number + 6 words);
//   values:   the objects of one ASDU (same connection, type, cause and
//             arrival), a header of three words then two words an object
//             (three with the time tag), flowing over as many lines as they
//             need. An object costs 16 or 24 octets instead of a line.
//
// The writers (the stream's publish and the per-ASDU batch) and the reader
// (the stream's read) use only these functions, so the layout is one rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "IEC104MasterPlugin.h"

namespace eventring {

constexpr std::size_t LINE_WORDS = 7;
// Word 1 of a block, bits 56..63.
constexpr uint64_t KIND_RECORD = 1, KIND_VALUES = 2, KIND_TIMED_VALUES = 3;
constexpr int KIND_SHIFT = 56;
constexpr std::size_t VALUES_HEADER_WORDS = 3;  // sequence number, kind/count/type/cause/connection, arrival
// The most objects of a values block: as many as an ASDU can hold.
constexpr std::size_t MAX_VALUES = 128;
constexpr uint32_t MAX_IOA = 0xFFFFFF;  // three octets
// The time word of an object whose time tag was not valid, and of one
// without a time tag (the last object of an ASDU, its tag cut off).
constexpr int64_t TIME_INVALID = INT64_MIN;
constexpr int64_t NO_TIME_TAG = INT64_MAX;

inline uint64_t bitsOf(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}
inline double doubleOf(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

constexpr uint64_t blockKind(uint64_t word1) { return word1 >> KIND_SHIFT; }
constexpr std::size_t lines(std::size_t words) { return (words + LINE_WORDS - 1) / LINE_WORDS; }

// ---- a record block: words 1..6 after the sequence number ----
constexpr uint64_t FLAG_TIME_TAG = 1, FLAG_TIME_INVALID = 2, FLAG_NEGATIVE = 4;

// w[0, 6): the words after the sequence number.
inline void encodeRecord(const IEC104Event& r, uint64_t* w) {
    const uint64_t flags = (r.has_time_tag ? FLAG_TIME_TAG : 0) | (r.time_invalid ? FLAG_TIME_INVALID : 0) |
                           (r.negative ? FLAG_NEGATIVE : 0);
    w[0] = uint64_t{r.kind} | uint64_t{r.code} << 8 | uint64_t{r.type_id} << 16 | uint64_t{r.cot} << 24 |
           uint64_t{r.quality} << 32 | flags << 40 | KIND_RECORD << KIND_SHIFT;
    w[1] = uint64_t{static_cast<uint32_t>(r.host_index)} | uint64_t{static_cast<uint32_t>(r.connection)} << 32;
    w[2] = r.ioa;
    w[3] = bitsOf(r.value);
    w[4] = static_cast<uint64_t>(r.time_tag_ms);
    w[5] = static_cast<uint64_t>(r.arrival_ms);
}

inline void decodeRecord(const uint64_t* w, uint64_t seq, IEC104Event& out) {
    out.kind = static_cast<uint8_t>(w[0]);
    out.code = static_cast<uint8_t>(w[0] >> 8);
    out.type_id = static_cast<uint8_t>(w[0] >> 16);
    out.cot = static_cast<uint8_t>(w[0] >> 24);
    out.quality = static_cast<uint8_t>(w[0] >> 32);
    const uint64_t flags = w[0] >> 40;
    out.has_time_tag = (flags & FLAG_TIME_TAG) != 0;
    out.time_invalid = (flags & FLAG_TIME_INVALID) != 0;
    out.negative = (flags & FLAG_NEGATIVE) != 0;
    out.seq = seq;
    out.host_index = static_cast<int32_t>(static_cast<uint32_t>(w[1]));
    out.connection = static_cast<int32_t>(static_cast<uint32_t>(w[1] >> 32));
    out.ioa = static_cast<uint32_t>(w[2]);
    out.value = doubleOf(w[3]);
    out.time_tag_ms = static_cast<int64_t>(w[4]);
    out.arrival_ms = static_cast<int64_t>(w[5]);
    out.missed = 0;
}

// ---- a values block ----
// Word 1: count (8 bits, 1..128 as count - 1), type, cause, connection (32 bits), kind.
constexpr uint64_t valuesWord1(bool timed, std::size_t count, uint8_t typeId, uint8_t cot, int32_t connection) {
    return uint64_t(count - 1) | uint64_t{typeId} << 8 | uint64_t{cot} << 16 |
           uint64_t{static_cast<uint32_t>(connection)} << 24 |
           (timed ? KIND_TIMED_VALUES : KIND_VALUES) << KIND_SHIFT;
}
constexpr std::size_t valuesCount(uint64_t word1) { return std::size_t(word1 & 0xFF) + 1; }
constexpr std::size_t objectWords(uint64_t kind) { return kind == KIND_TIMED_VALUES ? 3 : 2; }
constexpr std::size_t valuesWords(uint64_t word1) {
    return VALUES_HEADER_WORDS + valuesCount(word1) * objectWords(blockKind(word1));
}

// An object: host index, IOA and quality in one word, then the value, then
// (timed blocks) the time tag in ms, TIME_INVALID or NO_TIME_TAG.
constexpr uint64_t objectWord0(int32_t hostIndex, uint32_t ioa, uint8_t quality) {
    return uint64_t{static_cast<uint32_t>(hostIndex)} | uint64_t{ioa} << 32 | uint64_t{quality} << 56;
}

// Object `i` of a values block whose words are `w` (w[0] the sequence number).
inline void decodeValue(const uint64_t* w, std::size_t i, IEC104Event& out) {
    const uint64_t word1 = w[1];
    const bool timed = blockKind(word1) == KIND_TIMED_VALUES;
    const uint64_t* o = w + VALUES_HEADER_WORDS + i * (timed ? 3 : 2);
    out.kind = IEC104_EVENT_VALUE;
    out.code = 0;
    out.type_id = static_cast<uint8_t>(word1 >> 8);
    out.cot = static_cast<uint8_t>(word1 >> 16);
    out.seq = w[0] + i;
    out.host_index = static_cast<int32_t>(static_cast<uint32_t>(o[0]));
    out.connection = static_cast<int32_t>(static_cast<uint32_t>(word1 >> 24));
    out.ioa = static_cast<uint32_t>(o[0] >> 32) & MAX_IOA;
    out.quality = static_cast<uint8_t>(o[0] >> 56);
    const int64_t time = timed ? static_cast<int64_t>(o[2]) : NO_TIME_TAG;
    out.has_time_tag = time != NO_TIME_TAG;
    out.time_invalid = time == TIME_INVALID;
    out.negative = 0;
    out.value = doubleOf(o[1]);
    out.time_tag_ms = time == TIME_INVALID || time == NO_TIME_TAG ? 0 : time;
    out.arrival_ms = static_cast<int64_t>(w[2]);
    out.missed = 0;
}

}  // namespace eventring
