// The iec104-sim command line.
#pragma once

#include "SimOptions.h"

#include <string>
#include <vector>

class SimCli {
public:
    // args without the program name. False with one line in error; points files are read here.
    static bool parse(const std::vector<std::string>& args, SimOptions& options, std::string& error);
    static const char* usage();
};
