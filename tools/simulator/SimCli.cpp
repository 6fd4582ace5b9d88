#include "SimCli.h"

#include "BurstOptions.h"
#include "PointFile.h"
#include "SimTlsOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace {

bool toUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    // strtoull would accept a minus sign and wrap the value to a huge one, so signs are refused
    // before the conversion.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes C notation: 0x10 is 16, and a leading zero means octal, so 010 is 8.
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

bool toNumber(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    // Stricter than a plain number: negative and non-finite values fail as well, since this serves
    // only rates and durations.
    return errno == 0 && *end == '\0' && std::isfinite(out) && out >= 0.0;
}

using PointCache = std::map<std::string, std::vector<SimPoint>>;

// One station setting, as "--key value" for every station or "key=value" inside --station.
bool applyKey(const std::string& key, const std::string& value, StationConfig& c, PointCache& cache,
              std::string& error) {
    unsigned long long u = 0;
    double d = 0.0;
    auto bad = [&](const char* what) {
        error = key + " '" + value + "': " + what;
        return false;
    };
    auto num = [&](unsigned long long max, auto& field) {
        if (!toUnsigned(value, max, u)) return bad("expected a whole number in range");
        field = static_cast<std::remove_reference_t<decltype(field)>>(u);
        return true;
    };
    if (key == "port") return num(65535, c.port);
    if (key == "ca") return num(65535, c.commonAddress);
    if (key == "bind") return c.bindAddress = value, true;
    if (key == "k") return num(32767, c.k) && (c.k > 0 || bad("k is at least 1"));
    if (key == "w") return num(32767, c.w) && (c.w > 0 || bad("w is at least 1"));
    if (key == "t1-ms") return num(3600000, c.t1Ms);
    if (key == "t2-ms") return num(3600000, c.t2Ms);
    if (key == "t3-ms") return num(3600000, c.t3Ms);
    if (key == "period-ms") return num(3600000, c.changePeriodMs) && (c.changePeriodMs > 0 || bad("at least 1"));
    if (key == "fault-after-ms") return num(3600000, c.faultAfterMs);
    if (key == "fault-connections") return num(1000000000, c.faultConnections);
    if (key == "garbage") return num(1u << 30, c.garbageOctets);
    if (key == "trickle-ms") return num(60000, c.trickleMs) && (c.trickleMs > 0 || bad("at least 1"));
    if (key == "record-limit") return num(100000000, c.recordLimit);
    if (key == "stream" || key == "blast" || key == "soak") return num(StreamConfig::MAX_OBJECTS, c.stream.objects);
    if (key == "ioa-first") return num(0xFFFFFF, c.stream.ioaFirst);
    if (key == "ioa-count") return num(0xFFFFFF, c.stream.ioaCount) && (c.stream.ioaCount > 0 || bad("at least 1"));
    if (key == "per-asdu")
        return num(StreamConfig::MAX_PER_ASDU, c.stream.perAsdu) && (c.stream.perAsdu > 0 || bad("1 to 30"));
    if (key == "rate") return toNumber(value, c.stream.ratePerSecond) || bad("expected a number >= 0");
    if (key == "stream-mode" || key == "mode") {
        if (value == "a" || value == "A") return c.stream.honourK = false, true;
        if (value == "b" || value == "B") return c.stream.honourK = true, true;
        return bad("a (ignore k) or b (honour k)");
    }
    if (key == "fault") {
        auto f = faultFromName(value);
        if (!f) return bad("see --help for the fault names");
        c.fault = *f;
        return true;
    }
    if (key == "points") {
        auto it = cache.find(value);
        if (it == cache.end()) {
            std::vector<SimPoint> points;
            if (!PointFile::load(value, points, error)) return false;
            it = cache.emplace(value, std::move(points)).first;
        }
        c.points = it->second;
        return true;
    }
    if (SimTlsOptions::handles(key)) return SimTlsOptions::apply(key, value, c.tls, error);
    if (key == "commands") {
        auto r = commandReplyFromName(value);
        if (!r) return bad("execute, refuse, unknown-address, silent or late");
        c.commands.reply = *r;
        return true;
    }
    if (key == "command-late-ms") return num(3600000, c.commands.lateMs);
    if (key == "select-timeout-ms") return num(3600000, c.commands.selectTimeoutMs);
    if (key == "require-select") return c.commands.requireSelect = true, true;
    if (key == "no-termination") return c.commands.terminate = false, true;
    if (key == "late-commands") return num(1000000, c.commands.lateCommands);
    if (key == "test-bit") return c.commands.testBit = true, true;
    if (key == "path") {
        // ADDRESS:PORT or PORT (on the station's address), another path of the same outstation.
        ListenPath path;
        path.bindAddress = c.bindAddress;
        const auto colon = value.rfind(':');
        if (colon != std::string::npos) path.bindAddress = value.substr(0, colon);
        if (!toUnsigned(value.substr(colon == std::string::npos ? 0 : colon + 1), 65535, u))
            return bad("expected ADDRESS:PORT or PORT");
        path.port = static_cast<uint16_t>(u);
        c.redundant.push_back(path);
        return true;
    }
    if (key == "group") return c.group = true, true;
    if (key == "one-master") return c.oneMaster = true, true;
    if (key == "utc") return c.utcTime = true, true;
    if (key == "gi-time-tags") return c.interrogationTimeTags = true, true;
    if (key == "gi-silent") return c.silentInterrogation = true, true;
    if (key == "verbose") return c.verbose = true, true;
    (void)d;
    error = "unknown setting '" + key + "'";
    return false;
}

bool isFlag(const std::string& key) {
    return key == "utc" || key == "verbose" || key == "group" || key == "one-master" || key == "require-select" || key == "no-termination" || key == "test-bit" ||
           key == "gi-time-tags" || key == "gi-silent" ||
           SimTlsOptions::isFlag(key);
}

}  // namespace

bool SimCli::parse(const std::vector<std::string>& args, SimOptions& options, std::string& error) {
    options = SimOptions{};
    StationConfig base;
    base.port = 2404;
    std::vector<std::string> stationArgs;
    unsigned long long rangeFirst = 0, rangeLast = 0;
    bool range = false;
    std::vector<std::pair<std::string, std::string>> globals;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            options.help = true;
            return true;
        }
        if (a == "--version") {
            options.version = true;
            return true;
        }
        if (a.rfind("--", 0) != 0) {
            error = "unexpected argument '" + a + "'";
            return false;
        }
        const std::string key = a.substr(2);
        if (key == "stats") {
            options.printStats = true;
            continue;
        }
        if (key == "control") {
            options.control = true;
            continue;
        }
        if (isFlag(key)) {
            globals.emplace_back(key, "");
            continue;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        const std::string& value = args[++i];
        if (key == "station") {
            stationArgs.push_back(value);
        } else if (key == "burst") {
            BurstConfig burst;
            if (!BurstOptions::parse(value, burst, error)) return false;
            options.bursts.push_back(burst);
        } else if (key == "config") {
            options.driverConfig = value;
        } else if (key == "seconds") {
            if (!toNumber(value, options.seconds)) {
                error = "--seconds '" + value + "': expected a number >= 0";
                return false;
            }
        } else if (key == "ports") {
            const auto dash = value.find('-');
            if (dash == std::string::npos || !toUnsigned(value.substr(0, dash), 65535, rangeFirst) ||
                !toUnsigned(value.substr(dash + 1), 65535, rangeLast) || rangeFirst == 0 || rangeLast < rangeFirst) {
                error = "--ports '" + value + "': expected FIRST-LAST, e.g. 20000-20999";
                return false;
            }
            range = true;
        } else {
            globals.emplace_back(key, value);
        }
    }

    // Settings given once apply to every station; --station settings override them.
    PointCache cache;
    for (const auto& [k, v] : globals)
        if (!applyKey(k, v, base, cache, error)) return false;
    if (range) {
        for (unsigned long long p = rangeFirst; p <= rangeLast; ++p) {
            StationConfig c = base;
            c.port = static_cast<uint16_t>(p);
            c.commonAddress = static_cast<uint16_t>(base.commonAddress + (p - rangeFirst));
            options.stations.push_back(std::move(c));
        }
    }
    for (const std::string& stationArg : stationArgs) {
        StationConfig c = base;
        std::size_t at = 0;
        while (at <= stationArg.size()) {
            std::size_t comma = stationArg.find(',', at);
            if (comma == std::string::npos) comma = stationArg.size();
            const std::string item = stationArg.substr(at, comma - at);
            at = comma + 1;
            if (item.empty()) continue;
            const auto eq = item.find('=');
            const std::string k = item.substr(0, eq);
            const std::string v = eq == std::string::npos ? "" : item.substr(eq + 1);
            if (eq == std::string::npos && !isFlag(k)) {
                error = "--station '" + stationArg + "': expected key=value, got '" + item + "'";
                return false;
            }
            if (!applyKey(k, v, c, cache, error)) {
                error = "--station: " + error;
                return false;
            }
        }
        options.stations.push_back(std::move(c));
    }
    options.configBase = base;
    if (options.stations.empty() && options.driverConfig.empty()) options.stations.push_back(base);
    return true;
}

const char* SimCli::usage() {
    return "Usage: iec104-sim [options] [--station key=value,...]...\n"
           "An IEC 60870-5-104 outstation simulator: one listening port, common address and point list\n"
           "per outstation, all served by one thread.\n"
           "\n"
           "Stations (default: one on port 2404):\n"
           "  --station ARGS        an outstation; ARGS is key=value pairs of the settings below, e.g.\n"
           "                        --station port=2405,ca=7,points=examples/simulator-points.txt\n"
           "  --ports FIRST-LAST    one outstation per port; common addresses count up from --ca\n"
           "  --config FILE         the outstations of a driver configuration file: one per MasterConnection\n"
           "                        on its port (on 127.0.0.1 unless its address is a loopback one), common\n"
           "                        address SlaveAddress, one point per tag (Type DI/DO 1, DIS/DO_S 30,\n"
           "                        DPI 3, AI 9, AIS 34, AI11 11, FI 13); a tag's SimValue and SimRate\n"
           "                        attributes give its value and change per second (default: from its IOA),\n"
           "                        SimGroup its interrogation group 1..16; applied K, W, T1, T2, TimeBase\n"
           "                        UTC, InterrogationTimeTags accept and a loopback Host (::1, localhost)\n"
           "                        are served as written\n"
           "Settings (as --key VALUE for every station, or key=VALUE in --station):\n"
           "  port, ca, bind        listening port (0: any free one), common address, address (127.0.0.1;\n"
           "                        IPv4, IPv6 or a name)\n"
           "  points FILE           points: name type ioa value [rate-per-second]\n"
           "  k, w                  send window (12) and acknowledge-after count (8)\n"
           "  t1-ms, t2-ms          close when nothing is acknowledged (15000, 0: never); ack delay (10000)\n"
           "  t3-ms                 TESTFR act after this long without a received frame (0: never, the default)\n"
           "  period-ms             how often points with a rate change and go out spontaneously (1000)\n"
           "  fault NAME            garbage, short-apdu, unknown-u, close-mid-apdu, reset-mid-apdu (once per\n"
           "                        connection after STARTDT con), split-apdu, trickle, silence,\n"
           "                        stop-reading, wrong-ca (all the time)\n"
           "  fault-after-ms, fault-connections, garbage (octets), trickle-ms\n"
           "  blast N               after STARTDT con, send N numbered short floats (type 13, cause 3), 30\n"
           "                        per ASDU; object j goes to ioa-first + j % ioa-count with value j+1\n"
           "  mode a|b              a: ignore k, as fast as the socket takes it; b: honour k (default)\n"
           "  ioa-first, ioa-count, per-asdu (1..30), rate (objects per second; 0 = unpaced)\n"
           "  record-limit          received APDUs kept per station (10000)\n"
           "  commands REPLY        execute (default), refuse, unknown-address, silent, late\n"
           "  command-late-ms, select-timeout-ms (2000, 10000); require-select, no-termination\n"
           "  late-commands N       the next N commands are answered command-late-ms late, the replies\n"
           "                        to later ones wait behind theirs; test-bit: replies carry T = 1\n"
           "  utc, verbose          time tags in UTC; print every frame\n"
           "  one-master            a new connection replaces the open one (default: several masters at\n"
           "                        once, each with its own link and data transfer after its STARTDT)\n"
           "  path ADDRESS:PORT     (in --station, repeatable) another address of the same outstation; its\n"
           "                        paths form a redundancy group: one event buffer, one connection in data\n"
           "                        transfer, a STARTDT on another moves it there\n"
           "  group                 the connections to the one port form a redundancy group\n"
           "  gi-time-tags          answer interrogations with the time-tagged types (30..36)\n"
           "  gi-silent             record interrogations, never answer them\n"
           "Run:\n"
           "  --seconds N           stop after N seconds (default: at SIGINT or SIGTERM)\n"
           "  --stats               print every station's counters at the end\n"
           "  --control             read commands from standard input while running: cut CA PATH\n"
           "                        close|reset|silence|none (PATH 1: the first address, 2..: path=),\n"
           "                        drop CA [reset]\n"
           "  -h, --help            show this text\n"
           "  --version             show the version\n";
}
