// iec104-sim --control: commands read from standard input, one per line, while the simulator
// runs, for cutting a path by hand or from a script:
//   cut CA PATH close|reset|silence|none   PATH 1 is the station's first address, 2.. its others
//   drop CA [reset]                        closes every connection of the station
// Each command is answered on standard output with one line ("iec104-sim: ..." ).
#pragma once

#include <string>
#include <vector>

#include "StationConfig.h"

class SimServer;

namespace SimControl {

// Carries out one line; the answer for standard output.
std::string apply(SimServer& server, const std::vector<StationConfig>& stations, const std::string& line);

}  // namespace SimControl
