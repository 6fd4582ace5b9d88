#include "BurstOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

bool whole(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

}  // namespace

bool BurstOptions::parse(const std::string& arg, BurstConfig& c, std::string& error) {
    c = BurstConfig{};
    std::size_t at = 0;
    while (at <= arg.size()) {
        std::size_t comma = arg.find(',', at);
        if (comma == std::string::npos) comma = arg.size();
        const std::string item = arg.substr(at, comma - at);
        at = comma + 1;
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        const auto bad = [&](const char* what) {
            error = "--burst " + key + " '" + value + "': " + what;
            return false;
        };
        unsigned long long u = 0;
        if (key == "ioa") {
            if (!whole(value, 0xFFFFFF, u)) return bad("expected an address 0..16777215");
            c.ioa = static_cast<uint32_t>(u);
        } else if (key == "changes") {
            if (!whole(value, 1ull << 24, u) || u == 0) return bad("expected 1..16777216");
            c.changes = u;
        } else if (key == "type") {
            if (value != "30" && value != "31" && value != "36") return bad("30, 31 or 36");
            c.type = static_cast<uint8_t>(std::atoi(value.c_str()));
        } else if (key == "per-asdu") {
            if (!whole(value, 22, u) || u == 0) return bad("expected 1..22 (16 for type 36)");
            c.perAsdu = static_cast<uint8_t>(u);
        } else if (key == "rate") {
            char* end = nullptr;
            const double r = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(r) || r < 0.0) return bad("expected a number >= 0");
            c.ratePerSecond = r;
        } else if (key == "after-ms" || key == "every-ms") {
            if (!whole(value, 86400000, u)) return bad("expected a whole number of ms");
            (key == "after-ms" ? c.afterMs : c.everyMs) = static_cast<uint32_t>(u);
        } else if (key == "station") {
            if (!whole(value, 1000000, u)) return bad("expected a station index");
            c.station = static_cast<int>(u);
        } else {
            error = "--burst: unknown setting '" + key + "'";
            return false;
        }
    }
    if (c.changes == 0) {
        error = "--burst '" + arg + "': changes=N is needed";
        return false;
    }
    if (c.perAsdu > c.mostPerAsdu()) {
        error = "--burst: per-asdu is at most " + std::to_string(c.mostPerAsdu()) + " for type " + std::to_string(c.type);
        return false;
    }
    return true;
}

const char* BurstOptions::usage() {
    return "Bursts (repeatable):\n"
           "  --burst ARGS          changes of one point faster than a host polls, each with its own time tag\n"
           "                        (cause 3): ioa=N, changes=N, type=30 (single point, 1 0 1 ...), 31 (double,\n"
           "                        2 1 2 ...) or 36 (float 1 2 3 ...), per-asdu=N (changes of the point in one\n"
           "                        ASDU, 1), rate=R (changes per second; 0 = as fast as the link takes them),\n"
           "                        after-ms=N (1000), every-ms=N (repeat; 0 = once), station=I (0)\n"
           "                        e.g. trip and reclose in 20 ms: --burst ioa=5,changes=2,rate=50\n";
}
