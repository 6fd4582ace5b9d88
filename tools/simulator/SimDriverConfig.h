// iec104-sim --config FILE: the outstations a driver configuration file
// describes, read with the driver's own parser. One station per
// <MasterConnection> on its address and port (loopback addresses as given,
// any other mapped to 127.0.0.1), with its SlaveAddress as common address
// and one point per accepted tag:
//
//   Type        DI DO   DIS DO_S   DPI   AI   AIS   AI11   FI
//   sent as     1       30         3     9    34    11     13
//
// Each point starts at the tag's SimValue attribute and changes by its
// SimRate per second (attributes the driver ignores); without them a point
// holds a value made from its IOA, so a host sees at once which point it
// reads: single point IOA % 2, double point 1 + IOA % 2, normalized
// (IOA % 100) / 100, scaled IOA % 32768, float the IOA itself. A command
// tag is such a point too: a command to its address updates and returns it.
#pragma once

#include "StationConfig.h"

#include <string>
#include <vector>

class SimDriverConfig {
public:
    // Appends one station per connection of the file at `path`, each a copy
    // of `base` with address, port, common address and points set. `notes`
    // receives a line for each address mapped or point left out. False with
    // `error` when the driver would reject the file (its own lines are then
    // on standard error) or a connection cannot be served.
    static bool addStations(const std::string& path, const StationConfig& base, std::vector<StationConfig>& stations,
                            std::vector<std::string>& notes, std::string& error);
    // The information type a tag Type is served as.
    static uint8_t infoTypeFor(int tagType);
    // The starting value of a point without SimValue.
    static double defaultValue(uint8_t infoType, uint32_t ioa);
};
