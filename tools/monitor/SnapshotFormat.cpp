/*
 * Turns tag readings and station states into display text and JSON. The time texts get their
 * calendar fields from `splitTime`, which uses the process's local time zone. `table` first builds
 * each cell in full, then measures and narrows the columns, and only then cuts and pads the cells
 * through `clip` and `pad`. The JSON builders append to one string in a fixed order, and the
 * pieces meant for the middle of an object bring their own leading comma. Callers pass in the
 * current time, so that one snapshot can be formatted against a single moment.
 */
#include "SnapshotFormat.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "StationErrorText.h"
#include "common/JsonString.h"

namespace SnapshotFormat {

namespace {

// Applies to STATION and TAG even when `table` has no width limit: a name of 40 characters is
// shown as its first 26 plus "..".
constexpr std::size_t NAME_COLUMN_MAX = 28;

struct QualityBit {
    uint8_t mask;
    const char* letters;
};
// The order here is the order of the output. Letters must not contain a blank, because `json`
// splits the text of `qualityLetters` at blanks to get its flags.
constexpr QualityBit QUALITY_BITS[] = {{0x80, "IV"}, {0x40, "NT"}, {0x20, "SB"}, {0x10, "BL"}, {0x01, "OV"}};

// Number of characters (UTF-8 code points) in `s`.
std::size_t displayWidth(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "é" is two bytes but adds one.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// `s` cut to at most `width` characters, marked with ".." when cut.
std::string clip(const std::string& s, std::size_t width) {
    if (displayWidth(s) <= width) return s;
    // `width` must be at least 2, or this unsigned subtraction wraps. `table` keeps to that, since
    // its columns end up no narrower than their headers, the shortest of which has three letters.
    std::size_t keep = width - 2, count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the next character, not after the last lead byte, so a
            // character of several bytes is kept whole.
            if (count == keep) break;
            ++count;
        }
    }
    return s.substr(0, i) + "..";
}

// Fills by characters, not bytes, so accented names still align. A cell wider than `width` is
// added uncut, which is why `table` clips before it pads.
void pad(std::string& line, const std::string& cell, std::size_t width, bool right) {
    std::size_t w = displayWidth(cell);
    std::string fill(width > w ? width - w : 0, ' ');
    if (right) line += fill;
    line += cell;
    if (!right) line += fill;
}

bool splitTime(int64_t ms, std::tm& tm, int& millis) {
    int64_t seconds = ms / 1000;
    millis = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
    // gives 0 s and -1 ms, corrected here to -1 s and 999 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    tm = std::tm{};
    // Fails when the year does not fit into `tm`. The fields are then not usable, and callers
    // return "?" or an empty string instead.
    return localtime_r(&t, &tm) != nullptr;
}

std::string valueText(double v, int precision) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    return buf;
}

// Shortest "%g" text that reads back as exactly `v`.
std::string exactValueText(double v) {
    char buf[40];
    // %g drops trailing zeros, so 6 digits already give the shortest text of
    // every value that needs no more.
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        // Seventeen significant digits identify any finite double, so the loop ends with an exact
        // text at the latest there: 0.1 stops at 6 digits, while 0.1 + 0.2 needs all 17. NaN never
        // equals itself, so `json` calls this for finite values only.
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

}  // namespace

std::string qualityLetters(uint8_t quality) {
    std::string out;
    // Holds the set bits not yet named. 0xC2 yields "IV NT" and leaves 0x02, so the result is "IV
    // NT 0x02" and no set bit goes unreported.
    uint8_t rest = quality;
    for (const QualityBit& bit : QUALITY_BITS) {
        if ((quality & bit.mask) == 0) continue;
        if (!out.empty()) out += ' ';
        out += bit.letters;
        rest = static_cast<uint8_t>(rest & ~bit.mask);
    }
    if (rest != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", rest);
        if (!out.empty()) out += ' ';
        out += hex;
    }
    return out;
}

std::string localTime(int64_t ms) {
    std::tm tm;
    int millis = 0;
    if (!splitTime(ms, tm, millis)) return "?";
    char date[32];
    // `table` removes the date by position, with `substr(11)`: ten characters of date and one
    // blank. A change to this format has to be made there too.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s.%03d", date, millis);
    return buf;
}

std::string zoneName(int64_t ms) {
    std::tm tm;
    int millis = 0;
    if (!splitTime(ms, tm, millis)) return "";
    char zone[16];
    // `strftime` returns 0 when the name is empty or does not fit, and the buffer's content is
    // then unspecified, so it must not be returned.
    return std::strftime(zone, sizeof zone, "%Z", &tm) > 0 ? zone : "";
}

std::string isoLocalTime(int64_t ms) {
    std::tm tm;
    int millis = 0;
    if (!splitTime(ms, tm, millis)) return "?";
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    // `tm_gmtoff` is in seconds east of UTC. The sign is taken before the split into hours and
    // minutes, because the hour part alone can lose it: -1800 s is -30 min, printed as "-00:30".
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s.%03d%c%02ld:%02ld", date, millis, sign, offset / 60, offset % 60);
    return buf;
}

std::string age(int64_t ageMs) {
    char buf[32];
    const char* sign = ageMs < 0 ? "-" : "";
    // Negating the smallest int64_t would overflow, so one is added before the negation and given
    // back in unsigned arithmetic: -1500 becomes 1499, then 1500.
    uint64_t ms = ageMs < 0 ? static_cast<uint64_t>(-(ageMs + 1)) + 1 : static_cast<uint64_t>(ageMs);
    uint64_t s = ms / 1000;
    // Each unit is kept until two of the next are full, so the text stays precise for longer: 119
    // s is "119s" and 120 s is "2m00s". Parts are truncated, not rounded: 999 ms is "0.9s".
    if (s < 10)
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%" PRIu64 "s", sign, s, (ms % 1000) / 100);
    else if (s < 120)
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 "s", sign, s);
    else if (s < 7200)
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 "m%02" PRIu64 "s", sign, s / 60, s % 60);
    else if (s < 172800)
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 "h%02" PRIu64 "m", sign, s / 3600, (s / 60) % 60);
    else
        std::snprintf(buf, sizeof buf, "%s%" PRIu64 "d%02" PRIu64 "h", sign, s / 86400, (s / 3600) % 24);
    return buf;
}

const char* stateText(int32_t state) {
    switch (state) {
        case IEC104_STATE_NOT_STARTED: return "not started";
        case IEC104_STATE_CONNECTING: return "connecting";
        case IEC104_STATE_CONNECTED: return "connected";
        case IEC104_STATE_DATA_TRANSFER: return "data transfer";
        default: return "?";
    }
}

std::string shortTime(int64_t ms, int64_t nowMs) {
    std::tm tm, today;
    int millis = 0, nowMillis = 0;
    if (!splitTime(ms, tm, millis) || !splitTime(nowMs, today, nowMillis)) return "?";
    char buf[32];
    // Compares local calendar days, not a span of 24 hours: just after midnight, a time from a few
    // minutes earlier already gets its date.
    const bool sameDay = tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
    std::strftime(buf, sizeof buf, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

namespace {

// Any value other than active or standby reads as "down", including one this code does not know.
const char* roleText(int32_t role) {
    return role == IEC104_PATH_ACTIVE ? "active" : role == IEC104_PATH_STANDBY ? "standby" : "down";
}

}  // namespace

std::string pathsText(const std::vector<IEC104PathStatus>& paths) {
    // With a single path there is nothing to tell apart, so the station line stays as it is.
    if (paths.size() < 2) return "";
    std::string text = "  paths";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        text += i == 0 ? " " : ", ";
        // Path numbers are shown one higher than stored, so path 0 reads as 1. `pathsJson` does
        // the same, which keeps both outputs in step.
        text += std::to_string(paths[i].path + 1);
        text += ' ';
        text += roleText(paths[i].role);
    }
    return text;
}

std::string pathsJson(const std::vector<IEC104PathStatus>& paths) {
    if (paths.size() < 2) return "";
    std::string out = ",\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const IEC104PathStatus& p = paths[i];
        if (i > 0) out += ',';
        out += "{\"path\":" + std::to_string(p.path + 1) + ",\"address\":";
        appendJsonString(out, p.address);
        out += ",\"port\":" + std::to_string(p.port) + ",\"role\":";
        appendJsonString(out, roleText(p.role));
        out += ",\"since\":";
        // A time of zero or less means no start is known; null keeps it from appearing as a date
        // around 1970.
        if (p.since_ms > 0)
            appendJsonString(out, isoLocalTime(p.since_ms));
        else
            out += "null";
        out += ",\"connections_made\":" + std::to_string(p.connections_made);
        out += ",\"links_lost\":" + std::to_string(p.links_lost) + "}";
    }
    out += ']';
    return out;
}

// `paths` and the error text bring their own leading blanks, so an empty one leaves no gap. The
// name is padded but never cut, so a name longer than `nameWidth` shifts the rest of its line.
std::string stationLine(const IEC104ConnectionStatus& s, int64_t nowMs, std::size_t nameWidth,
                        const std::string& paths) {
    std::string line;
    pad(line, s.name, nameWidth, false);
    line += "  ";
    line += stateText(s.state);
    if (s.state_since_ms > 0) line += " since " + shortTime(s.state_since_ms, nowMs);
    line += "  lost " + std::to_string(s.links_lost);
    line += paths;
    line += StationErrorText::of(s, nowMs);
    return line;
}

// Each reading must have its `tag` set, even a failed one, because the name columns are filled
// from it.
std::vector<std::string> table(const std::vector<TagReading>& readings, int64_t nowMs, std::size_t maxWidth) {
    enum Column { IDX, STATION, TAG, TYPE, IOA, VALUE, QUALITY, UPDATED, AGE, COLUMNS };
    static const char* const HEADERS[COLUMNS] = {"IDX", "STATION", "TAG", "TYPE", "IOA",
                                                 "VALUE", "QUALITY", "UPDATED", "AGE"};
    static const bool RIGHT[COLUMNS] = {true, false, false, false, true, true, false, false, true};
    constexpr std::size_t GAP = 2;
    // Names are never cut below these.
    constexpr std::size_t STATION_MIN = 6, TAG_MIN = 8;

    // Cells in full; the layout below decides how much of each is shown.
    std::vector<std::array<std::string, COLUMNS>> cells;
    cells.reserve(readings.size());
    // Runs parallel to `cells`. A 0 marks a row whose UPDATED cell is "-" or "never", which has no
    // date to strip later.
    std::vector<int64_t> updated(readings.size(), 0);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const TagReading& r = readings[i];
        std::array<std::string, COLUMNS> row;
        row[IDX] = std::to_string(r.tag->index);
        row[STATION] = r.tag->station;
        row[TAG] = r.tag->name;
        // The asterisk marks a command tag. It is part of the cell, so it counts toward the
        // column's width.
        row[TYPE] = r.tag->command ? r.tag->type + "*" : r.tag->type;
        row[IOA] = std::to_string(r.tag->ioa);
        if (!r.ok) {
            row[VALUE] = "?";
            row[QUALITY] = "read failed";
            row[UPDATED] = "-";
            row[AGE] = "-";
        } else if (r.data.timestamp == 0) {
            // Never updated: the zero quality says nothing yet.
            row[VALUE] = valueText(r.data.value, 7);
            row[QUALITY] = "-";
            row[UPDATED] = "never";
            row[AGE] = "-";
        } else {
            row[VALUE] = valueText(r.data.value, 7);
            std::string q = qualityLetters(r.data.quality);
            // Only the table says "good" for a quality of 0; `json` writes an empty flags list for
            // it.
            row[QUALITY] = q.empty() ? "good" : q;
            row[UPDATED] = localTime(r.data.timestamp);
            row[AGE] = age(nowMs - r.data.timestamp);
            updated[i] = r.data.timestamp;
        }
        cells.push_back(std::move(row));
    }

    // The width each column would need in full: its widest cell or its header, whichever is
    // longer.
    std::size_t natural[COLUMNS];
    for (std::size_t c = 0; c < COLUMNS; ++c) {
        natural[c] = displayWidth(HEADERS[c]);
        for (const auto& row : cells) natural[c] = std::max(natural[c], displayWidth(row[c]));
    }
    natural[STATION] = std::min(natural[STATION], NAME_COLUMN_MAX);
    natural[TAG] = std::min(natural[TAG], NAME_COLUMN_MAX);

    std::size_t width[COLUMNS];
    std::copy(natural, natural + COLUMNS, width);
    bool shown[COLUMNS];
    std::fill(shown, shown + COLUMNS, true);
    bool timeOnly = false;
    // Captures by reference, so each call measures the layout as it stands after the previous
    // step. Gaps count only between shown columns: widths 4, 6 and 3 give 13 + 2 * 2 = 17.
    auto total = [&] {
        std::size_t sum = 0, count = 0;
        for (std::size_t c = 0; c < COLUMNS; ++c)
            if (shown[c]) sum += width[c], ++count;
        return sum + (count > 0 ? (count - 1) * GAP : 0);
    };
    if (maxWidth > 0 && total() > maxWidth) {
        // 1. The update time without its date ("12:34:56.789").
        timeOnly = true;
        // The width is measured again, not just reduced by 11, because rows without a time keep
        // their text. When no row has a time, the header decides.
        width[UPDATED] = displayWidth(HEADERS[UPDATED]);
        for (std::size_t i = 0; i < cells.size(); ++i)
            width[UPDATED] = std::max(width[UPDATED], updated[i] != 0 ? std::size_t{12} : cells[i][UPDATED].size());
    }
    // 2. No update time at all: AGE still says how fresh the value is.
    if (maxWidth > 0 && total() > maxWidth) shown[UPDATED] = false;
    // 3. Names cut, the longer one first, down to their minimum.
    while (maxWidth > 0 && total() > maxWidth && (width[STATION] > STATION_MIN || width[TAG] > TAG_MIN)) {
        // On a tie TAG is cut first. From STATION 10 and TAG 12 the widths go 10/11, 10/10, 10/9,
        // 9/9, 9/8, and then only STATION shrinks, down to 6. The loop condition ensures that the
        // chosen column is still above its minimum, so every round narrows one and the loop ends.
        const bool cutTag = width[TAG] > TAG_MIN && (width[TAG] >= width[STATION] || width[STATION] <= STATION_MIN);
        --width[cutTag ? TAG : STATION];
    }
    // Never narrower than the header.
    width[STATION] = std::max(width[STATION], displayWidth(HEADERS[STATION]));

    std::vector<std::string> lines;
    lines.reserve(cells.size() + 1);
    // `cellAt` returns the full text for a column number. The header and the rows both pass
    // through here, so they cannot differ in shown columns, gaps or alignment.
    auto addLine = [&](auto cellAt) {
        std::string line;
        bool first = true;
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            if (!shown[c]) continue;
            if (!first) line.append(GAP, ' ');
            first = false;
            pad(line, clip(cellAt(c), width[c]), width[c], RIGHT[c]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
    };
    addLine([&](std::size_t c) { return std::string(HEADERS[c]); });
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& row = cells[i];
        addLine([&](std::size_t c) {
            // "2024-05-17 12:34:56.789" -> "12:34:56.789"
            if (c == UPDATED && timeOnly && updated[i] != 0) return row[c].substr(11);
            return row[c];
        });
    }
    return lines;
}

// Begins with a comma, so `out` must already hold an open object with at least one member. The
// object is left open for the caller to continue.
void appendStationIdentity(std::string& out, const IEC104ConnectionStatus& s) {
    out += ",\"name\":";
    appendJsonString(out, s.name);
    out += ",\"address\":";
    appendJsonString(out, s.address);
    out += ",\"port\":" + std::to_string(s.port);
    out += ",\"master_id\":" + std::to_string(s.master_id);
    out += ",\"common_address\":" + std::to_string(s.common_address);
    out += ",\"state\":";
    appendJsonString(out, stateText(s.state));
}

// Like `appendStationIdentity`, this needs an open object with a member before it and does not
// close it.
void appendStationCounters(std::string& out, const IEC104ConnectionStatus& s) {
    out += ",\"connections_made\":" + std::to_string(s.connections_made);
    out += ",\"links_lost\":" + std::to_string(s.links_lost);
    out += ",\"i_frames_received\":" + std::to_string(s.i_frames_received);
    out += ",\"i_frames_sent\":" + std::to_string(s.i_frames_sent);
    out += ",\"sequence_errors\":" + std::to_string(s.sequence_errors);
    out += ",\"t1_expiries\":" + std::to_string(s.t1_expiries);
}

// `nowText` is written as given, so the caller has to format the time first.
std::string stationJson(const IEC104ConnectionStatus& s, unsigned long snapshot, const std::string& nowText) {
    std::string out;
    out.reserve(384);
    out += "{\"snapshot\":" + std::to_string(snapshot);
    out += ",\"at\":";
    appendJsonString(out, nowText);
    out += ",\"kind\":\"station\",\"connection\":" + std::to_string(s.index);
    appendStationIdentity(out, s);
    out += ",\"since\":";
    if (s.state_since_ms > 0)
        appendJsonString(out, isoLocalTime(s.state_since_ms));
    else
        out += "null";
    appendStationCounters(out, s);
    out += ",\"last_error\":";
    // An error counts only with both a time and a text. Otherwise both keys are written as null,
    // so every station object has the same keys.
    if (s.last_error_ms != 0 && s.last_error[0] != '\0') {
        appendJsonString(out, s.last_error);
        out += ",\"last_error_at\":";
        appendJsonString(out, isoLocalTime(s.last_error_ms));
    } else {
        out += "null,\"last_error_at\":null";
    }
    out += '}';
    return out;
}

// Has three exits, for a failed read, a tag never updated and a normal reading, and each closes
// the object itself. A key added for one has to be added to the others to keep the objects alike;
// only "error" is specific to the failed read.
std::string json(const TagReading& r, unsigned long snapshot, int64_t nowMs, const std::string& nowText) {
    std::string out;
    out.reserve(256);
    out += "{\"snapshot\":" + std::to_string(snapshot);
    out += ",\"at\":";
    appendJsonString(out, nowText);
    out += ",\"kind\":\"tag\",\"index\":" + std::to_string(r.tag->index);
    out += ",\"station\":";
    appendJsonString(out, r.tag->station);
    out += ",\"name\":";
    appendJsonString(out, r.tag->name);
    out += ",\"ioa\":" + std::to_string(r.tag->ioa);
    out += ",\"type\":";
    appendJsonString(out, r.tag->type);
    out += r.tag->command ? ",\"command\":true" : ",\"command\":false";
    if (!r.ok) {
        out += ",\"value\":null,\"quality\":null,\"flags\":null,\"timestamp\":null,\"updated\":null,"
               "\"age_ms\":null,\"error\":\"read failed\"}";
        return out;
    }
    // JSON has no NaN or infinity.
    out += ",\"value\":";
    out += std::isfinite(r.data.value) ? exactValueText(r.data.value) : "null";
    out += ",\"quality\":" + std::to_string(r.data.quality);
    out += ",\"flags\":[";
    std::string letters = qualityLetters(r.data.quality);
    bool first = true;
    // Splits at single blanks: "IV 0x02" gives "IV", then "0x02". After the last part `start` lies
    // beyond the end, which stops the loop. An empty text gives an empty list.
    for (std::size_t start = 0; start < letters.size();) {
        std::size_t end = letters.find(' ', start);
        if (end == std::string::npos) end = letters.size();
        if (!first) out += ',';
        appendJsonString(out, letters.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    out += "],\"timestamp\":" + std::to_string(r.data.timestamp);
    // The value, quality and a timestamp of 0 are still written here, but an age counted from 0
    // would be meaningless, so it is null.
    if (r.data.timestamp == 0) {
        out += ",\"updated\":null,\"age_ms\":null}";
        return out;
    }
    out += ",\"updated\":";
    appendJsonString(out, isoLocalTime(r.data.timestamp));
    // Negative when the reading's timestamp lies after `nowMs`.
    out += ",\"age_ms\":" + std::to_string(nowMs - r.data.timestamp) + "}";
    return out;
}

}  // namespace SnapshotFormat
