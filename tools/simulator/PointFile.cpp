/*
 * Parses a points text into SimPoint records, one line at a time. load() reads the whole file and
 * passes it to parse(), which splits each line into fields, converts them, has checkValue() test
 * them against the type and refuses a repeated address. The first failure ends the parse, and the
 * caller's list is replaced only when every line was good.
 */
#include "PointFile.h"

#include "InfoType.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

bool toDouble(const std::string& s, double& out) {
    // An empty string needs its own test, because strtod would convert nothing and still stop at
    // the terminator, which looks like success.
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    // Trailing characters, overflow and the "inf" and "nan" spellings strtod accepts are all
    // refused.
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

bool toIoa(const std::string& s, uint32_t& out) {
    // strtoul accepts a minus sign and wraps the result, so signs are refused first.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes C notation: 0x64 is 100, and a leading zero means octal, so 010 is 8.
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFF) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

const char* PointFile::checkValue(uint8_t type, double v, double rate) {
    // Time-tagged types share the limits of their plain form, so 30 is checked as 1 and 35 as 11.
    switch (InfoType::withoutTime(type)) {
        case 1:
            if (v != 0.0 && v != 1.0) return "a single point is 0 or 1";
            break;
        case 3:
            if (v != 0.0 && v != 1.0 && v != 2.0 && v != 3.0) return "a double point is 0, 1, 2 or 3";
            break;
        case 9:
            if (v < -1.0 || v > 1.0) return "a normalized value lies within -1..1";
            break;
        case 11:
            if (v < -32768.0 || v > 32767.0 || v != std::floor(v)) return "a scaled value is a whole number -32768..32767";
            break;
        case 15:
            if (v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0)
                return "a counter is a whole number within 32 bits";
            break;
        default:
            break;
    }
    if ((type == 1 || type == 3 || type == 30 || type == 31) && rate < 0.0)
        return "the toggle rate of a single or double point is >= 0";
    return nullptr;
}

bool PointFile::parse(const std::string& text, const std::string& sourceName, std::vector<SimPoint>& points,
                      std::string& error) {
    std::vector<SimPoint> out;
    std::set<uint32_t> ioas;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // The comment goes before the split, so a line holding only a comment has no fields and is
        // skipped, though it still counts in lineNo.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        // Separators become blanks, so a run of them counts as one: "a,,b" is two fields, not
        // three with an empty one.
        for (char& c : line)
            if (c == ',' || c == '\t' || c == '\r') c = ' ';
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.empty()) continue;
        auto fail = [&](const std::string& what) {
            error = sourceName + ":" + std::to_string(lineNo) + ": " + what;
            return false;
        };
        if (f.size() < 4 || f.size() > 5) return fail("expected: name type ioa value [rate]");
        SimPoint p;
        p.name = f[0];
        auto type = InfoType::parse(f[1]);
        if (!type) return fail("unknown type '" + f[1] + "' (1, 3, 9, 11, 13, 30, 31, 34, 35, 36)");
        p.type = *type;
        if (!toIoa(f[2], p.ioa)) return fail("bad IOA '" + f[2] + "' (0..16777215)");
        if (!toDouble(f[3], p.value)) return fail("bad value '" + f[3] + "'");
        if (f.size() == 5 && !toDouble(f[4], p.rate)) return fail("bad rate '" + f[4] + "'");
        if (const char* why = checkValue(p.type, p.value, p.rate)) return fail(why);
        // insert() reports false in second when the address is already in the set. Addresses must
        // be unique across all types, not just within one.
        if (!ioas.insert(p.ioa).second) return fail("IOA " + std::to_string(p.ioa) + " appears twice");
        out.push_back(std::move(p));
    }
    // Handed over only here, so an error leaves the caller's points as they were.
    points = std::move(out);
    return true;
}

bool PointFile::load(const std::string& path, std::vector<SimPoint>& points, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot open";
        return false;
    }
    std::stringstream ss;
    ss << file.rdbuf();
    return parse(ss.str(), path, points, error);
}
