// Text forms of a snapshot: the station lines and the table (terminal and
// plain output), and one JSON object per station and per tag. Times are
// local, with milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IEC104MasterPlugin.h"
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

// A local time to the second: "12:34:56" when it is the day of `nowMs`, else "2024-05-17 12:34:56".
std::string shortTime(int64_t msSinceEpoch, int64_t nowMs);

// The text of an IEC104_STATE_* value: "not started", "connecting", "connected", "data transfer".
const char* stateText(int32_t state);

// One line for one station: name, state, since when, links lost and the last
// error with its time, e.g.
// "A  data transfer since 12:34:56  lost 1  error: Server closed connection (12:30:01)".
// `nameWidth` pads the name so that the lines of several stations align.
std::string stationLine(const IEC104ConnectionStatus& status, int64_t nowMs, std::size_t nameWidth,
                        const std::string& paths = "");
// The paths of a connection with redundant paths, for its station line: "  paths 1 active, 2 standby".
std::string pathsText(const std::vector<IEC104PathStatus>& paths);
// The same for a station's JSON object: ',"paths":[...]' ("" for fewer than two paths).
std::string pathsJson(const std::vector<IEC104PathStatus>& paths);

// The table of one snapshot: a header line and one line per reading. With
// `maxWidth` (0: no limit) the table is laid out to fit: the update time
// loses its date, then its column, then station and tag names are cut
// (marked ".."); only what still does not fit is left to the caller to cut.
std::vector<std::string> table(const std::vector<TagReading>& readings, int64_t nowMs, std::size_t maxWidth = 0);

// The station fields every JSON form of a station carries, in this order:
// ',"name":…,"address":…,"port":…,"master_id":…,"common_address":…,"state":"…"'
// and ',"connections_made":…,"links_lost":…,"i_frames_received":…,"i_frames_sent":…,
// "sequence_errors":…,"t1_expiries":…'.
void appendStationIdentity(std::string& out, const IEC104ConnectionStatus& status);
void appendStationCounters(std::string& out, const IEC104ConnectionStatus& status);

// One JSON object (no newline) for one station of snapshot `snapshot`.
std::string stationJson(const IEC104ConnectionStatus& status, unsigned long snapshot, const std::string& nowText);

// One JSON object (no newline) for one reading of snapshot `snapshot`, taken
// at `nowMs`, whose isoLocalTime is `nowText` (the same for the whole snapshot).
std::string json(const TagReading& reading, unsigned long snapshot, int64_t nowMs, const std::string& nowText);

}  // namespace SnapshotFormat
