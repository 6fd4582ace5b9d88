// Text forms of a snapshot: the table (terminal and plain output) and one
// JSON object per tag. Times are local, with milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TagReading.h"

namespace SnapshotFormat {

// Quality bits as letters in the order IV NT SB BL OV, blank-separated; any
// other set bit is appended in hex. Empty for 0.
std::string qualityLetters(uint8_t quality);

// "2024-05-17 12:34:56.789" in local time.
std::string localTime(int64_t msSinceEpoch);

// The local time zone's abbreviation at that time ("CEST", "UTC").
std::string zoneName(int64_t msSinceEpoch);

// "2024-05-17T12:34:56.789+02:00": local time with its offset from UTC.
std::string isoLocalTime(int64_t msSinceEpoch);

// A short age: "0.4s", "42s", "12m05s", "3h07m", "2d04h"; "-1.5s" for a time in the future.
std::string age(int64_t ageMs);

// The table of one snapshot: a header line and one line per reading.
std::vector<std::string> table(const std::vector<TagReading>& readings, int64_t nowMs);

// One JSON object (no newline) for one reading of snapshot `snapshot`, taken
// at `nowMs`, whose isoLocalTime is `nowText` (the same for the whole snapshot).
std::string json(const TagReading& reading, unsigned long snapshot, int64_t nowMs, const std::string& nowText);

}  // namespace SnapshotFormat
