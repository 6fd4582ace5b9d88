/*
 * Turns one line of text into a call on the running server and an answer in words. The common
 * address is looked up in the configured list and the index found there is passed on as the
 * server's station number, so the list has to be in the order in which the stations were added.
 */
#include "SimControl.h"

#include "SimServer.h"

#include <sstream>

namespace SimControl {

std::string apply(SimServer& server, const std::vector<StationConfig>& stations, const std::string& line) {
    std::istringstream in(line);
    std::string verb, how;
    unsigned long ca = 0, path = 0;
    in >> verb;
    if (verb.empty()) return "";
    auto stationOf = [&](unsigned long address) {
        for (std::size_t i = 0; i < stations.size(); ++i)
            if (stations[i].commonAddress == address) return static_cast<int>(i);
        return -1;
    };
    if (verb == "cut") {
        if (!(in >> ca >> path >> how)) return "iec104-sim: expected: cut CA PATH close|reset|silence|none";
        const auto cut = pathCutFromName(how);
        const int station = stationOf(ca);
        if (!cut) return "iec104-sim: '" + how + "' is not close, reset, silence or none";
        if (station < 0) return "iec104-sim: no station has ca=" + std::to_string(ca);
        // PATH counts from 1 and the server's paths from 0, so PATH 2 is index 1. Zero is refused
        // before the subtraction, which would wrap on an unsigned number.
        if (path < 1 || !server.cutPath(station, path - 1, *cut))
            return "iec104-sim: ca=" + std::to_string(ca) + " has no path " + std::to_string(path);
        return "iec104-sim: ca=" + std::to_string(ca) + " path " + std::to_string(path) + " (:" +
               std::to_string(server.port(station, path - 1)) + "): " + (how == "none" ? "mended" : "cut by " + how);
    }
    if (verb == "drop") {
        if (!(in >> ca)) return "iec104-sim: expected: drop CA [reset]";
        in >> how;
        const int station = stationOf(ca);
        if (station < 0) return "iec104-sim: no station has ca=" + std::to_string(ca);
        // Without a second word, how is empty and reset is false.
        server.dropConnection(station, how == "reset");
        return "iec104-sim: ca=" + std::to_string(ca) + ": connections closed";
    }
    return "iec104-sim: unknown command '" + verb + "' (cut, drop)";
}

}  // namespace SimControl
