#include "SnapshotFormat.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace SnapshotFormat {

namespace {

constexpr std::size_t NAME_COLUMN_MAX = 28;

struct QualityBit {
    uint8_t mask;
    const char* letters;
};
constexpr QualityBit QUALITY_BITS[] = {{0x80, "IV"}, {0x40, "NT"}, {0x20, "SB"}, {0x10, "BL"}, {0x01, "OV"}};

// Number of characters (UTF-8 code points) in `s`.
std::size_t displayWidth(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// `s` cut to at most `width` characters, marked with ".." when cut.
std::string clip(const std::string& s, std::size_t width) {
    if (displayWidth(s) <= width) return s;
    std::size_t keep = width - 2, count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == keep) break;
            ++count;
        }
    }
    return s.substr(0, i) + "..";
}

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
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    tm = std::tm{};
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
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

std::string qualityLetters(uint8_t quality) {
    std::string out;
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
    return std::strftime(zone, sizeof zone, "%Z", &tm) > 0 ? zone : "";
}

std::string isoLocalTime(int64_t ms) {
    std::tm tm;
    int millis = 0;
    if (!splitTime(ms, tm, millis)) return "?";
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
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
    uint64_t ms = ageMs < 0 ? static_cast<uint64_t>(-(ageMs + 1)) + 1 : static_cast<uint64_t>(ageMs);
    uint64_t s = ms / 1000;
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

std::vector<std::string> table(const std::vector<TagReading>& readings, int64_t nowMs) {
    static const char* const HEADERS[] = {"IDX", "STATION", "TAG", "IOA", "VALUE", "QUALITY", "UPDATED", "AGE"};
    static const bool RIGHT[] = {true, false, false, true, true, false, false, true};
    constexpr std::size_t COLUMNS = 8;

    std::vector<std::array<std::string, COLUMNS>> cells;
    cells.reserve(readings.size());
    for (const TagReading& r : readings) {
        std::array<std::string, COLUMNS> row;
        row[0] = std::to_string(r.tag->index);
        row[1] = clip(r.tag->station, NAME_COLUMN_MAX);
        row[2] = clip(r.tag->name, NAME_COLUMN_MAX);
        row[3] = std::to_string(r.tag->ioa);
        if (!r.ok) {
            row[4] = "?";
            row[5] = "read failed";
            row[6] = "-";
            row[7] = "-";
        } else if (r.data.timestamp == 0) {
            // Never updated: the zero quality says nothing yet.
            row[4] = valueText(r.data.value, 7);
            row[5] = "-";
            row[6] = "never";
            row[7] = "-";
        } else {
            row[4] = valueText(r.data.value, 7);
            std::string q = qualityLetters(r.data.quality);
            row[5] = q.empty() ? "good" : q;
            row[6] = localTime(r.data.timestamp);
            row[7] = age(nowMs - r.data.timestamp);
        }
        cells.push_back(std::move(row));
    }

    std::size_t width[COLUMNS];
    for (std::size_t c = 0; c < COLUMNS; ++c) {
        width[c] = displayWidth(HEADERS[c]);
        for (const auto& row : cells) width[c] = std::max(width[c], displayWidth(row[c]));
    }
    std::vector<std::string> lines;
    lines.reserve(cells.size() + 1);
    auto addLine = [&](auto cellAt) {
        std::string line;
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            if (c > 0) line += "  ";
            pad(line, cellAt(c), width[c], RIGHT[c]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
    };
    addLine([&](std::size_t c) { return std::string(HEADERS[c]); });
    for (const auto& row : cells) addLine([&](std::size_t c) { return row[c]; });
    return lines;
}

std::string json(const TagReading& r, unsigned long snapshot, int64_t nowMs, const std::string& nowText) {
    std::string out;
    out.reserve(256);
    out += "{\"snapshot\":" + std::to_string(snapshot);
    out += ",\"at\":";
    appendJsonString(out, nowText);
    out += ",\"index\":" + std::to_string(r.tag->index);
    out += ",\"station\":";
    appendJsonString(out, r.tag->station);
    out += ",\"name\":";
    appendJsonString(out, r.tag->name);
    out += ",\"ioa\":" + std::to_string(r.tag->ioa);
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
    for (std::size_t start = 0; start < letters.size();) {
        std::size_t end = letters.find(' ', start);
        if (end == std::string::npos) end = letters.size();
        if (!first) out += ',';
        appendJsonString(out, letters.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    out += "],\"timestamp\":" + std::to_string(r.data.timestamp);
    if (r.data.timestamp == 0) {
        out += ",\"updated\":null,\"age_ms\":null}";
        return out;
    }
    out += ",\"updated\":";
    appendJsonString(out, isoLocalTime(r.data.timestamp));
    out += ",\"age_ms\":" + std::to_string(nowMs - r.data.timestamp) + "}";
    return out;
}

}  // namespace SnapshotFormat
