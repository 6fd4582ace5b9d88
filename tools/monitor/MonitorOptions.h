// Command line of iec104-monitor. The options are one table (OPTIONS in
// MonitorOptions.cpp): its entries parse the command line and write the
// option part of --help, so a new option is one entry there and one field here.
#pragma once

#include <string>
#include <vector>

#include "PaneFilter.h"

struct MonitorOptions {
    std::string configPath;
    std::string pluginPath;  // empty: look beside the program, then the install layout, then the loader's path
    std::string logPath;     // empty: driver lines are not written to a file
    std::string filter;      // empty: every station and tag; see TagFilter
    double seconds = -1.0;   // below 0: run until a signal
    int intervalMs = 1000;   // time between two snapshots
    bool json = false;       // one JSON object per station and per tag per snapshot
    bool plain = false;      // plain snapshots even when standard output is a terminal
    // The terminal's driver-output pane: log lines from this level up.
    PaneFilter::Level paneLevel = PaneFilter::Level::Warn;
    bool events = false;     // the sequence of events as lines (or JSON) instead of the table
    bool standby = false;    // start the driver in hot standby
    // --command TAG=VALUE, in order: sent through writeTag, followed to their end.
    std::vector<std::string> commands;
    // Web view (--http ADDRESS:PORT): empty when off; see WebServer.
    std::string http;
    std::string tokenFile;
    bool allowCommands = false;
    bool allowRemoteCommands = false;
    bool help = false;
    bool version = false;

    // Fills the options from argv. false with one line in `error` when the
    // command line is not usable.
    bool parse(int argc, char** argv, std::string& error);

    static std::string usage();
};
