// Text forms of the event stream's records: one line for a person, one JSON
// object for a program. Times are local, with milliseconds.
#pragma once

#include <string>

#include "EventNames.h"
#include "IEC104MasterPlugin.h"

namespace EventFormat {

// The cause of transmission as a short word: "spontaneous", "interrogated", "act con", ...
std::string causeText(uint8_t cot);

// The step of a link record ("data transfer started", "link lost", ...) or of a command record ("selected", ...).
const char* linkText(uint8_t code);
const char* commandText(uint8_t code);

// One line, e.g.
// "2024-05-17 12:34:56.789 t  North  breaker  1  -  spontaneous  #1234"
// ("t": the object's time tag; "r": the time it was received, for a
// record without a valid time tag).
std::string line(const IEC104Event& e, const EventNames& names);

// One JSON object (no newline) with kind, seq, station, tag, ioa, type, cot,
// value, quality, time, time_invalid, arrival and, per kind, link, command,
// negative or missed.
std::string json(const IEC104Event& e, const EventNames& names);

}  // namespace EventFormat
