// Command line of iec104-monitor.
#pragma once

#include <string>

struct MonitorOptions {
    std::string configPath;
    std::string pluginPath;  // empty: look beside the program, then the install layout, then the loader's path
    std::string logPath;     // empty: driver lines are not written to a file
    double seconds = -1.0;   // below 0: run until a signal
    int intervalMs = 1000;   // time between two snapshots
    bool json = false;       // one JSON object per tag per snapshot
    bool plain = false;      // plain snapshots even when standard output is a terminal
    bool help = false;
    bool version = false;

    // Fills the options from argv. false with one line in `error` when the
    // command line is not usable.
    bool parse(int argc, char** argv, std::string& error);

    static const char* usage();
};
