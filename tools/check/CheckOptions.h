// The iec104-check command line.
#pragma once

#include <string>

struct CheckOptions {
    std::string file;
    bool json = false;
    bool help = false;
    bool version = false;

    // false with a one-line `error` for a command line that asks for nothing sensible.
    bool parse(int argc, char** argv, std::string& error);
    static const char* usage();
};
