/*
 * Turns the command line into the fields of CheckOptions and supplies the help text. The arguments
 * are read once from left to right, and parse returns at the first help or version request or at
 * the first error, so what follows is not looked at. A true result with help or version set may
 * leave file empty, so callers need to test those two flags before they use file.
 */
#include "CheckOptions.h"

bool CheckOptions::parse(int argc, char** argv, std::string& error) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first "--" is a separator. After it every argument is a file name, so "--
        // --json" names a file called --json.
        if (!endOfOptions && arg == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && (arg == "-h" || arg == "--help")) {
            help = true;
            return true;
        } else if (!endOfOptions && arg == "--version") {
            version = true;
            return true;
        } else if (!endOfOptions && arg == "--json") {
            json = true;
        } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here, because of the size test, and is taken as a file name.
            error = "unknown option '" + arg + "'";
            return false;
        } else if (file.empty()) {
            // An empty file also means that none was given yet, so an empty argument leaves it
            // unset and ends in the error below the loop.
            file = arg;
        } else {
            error = "one configuration file at a time ('" + file + "', then '" + arg + "')";
            return false;
        }
    }
    if (file.empty()) {
        error = "no configuration file given";
        return false;
    }
    return true;
}

// The statuses listed here have to agree with CheckReport::Result, which uses 0, 1 and 3 and
// leaves 2 to command line errors.
const char* CheckOptions::usage() {
    return "Usage: iec104-check [--json] FILE\n"
           "Reads an IEC 60870-5-104 master driver configuration file with the driver's own parser and\n"
           "reports, with line numbers, what the driver would reject and everything it would accept\n"
           "differently from what is written: numbers kept as their low 8 or 16 bits, Type names read\n"
           "as DI, tags skipped or refused, values read but not used, connections that can never\n"
           "connect, tags beyond the host's 10000 indices; and, as notes, the field settings in force\n"
           "(an applied window or timers, Host, TimeBase, OriginatorAddress, GroupInterrogation,\n"
           "NormalizedScale, InterrogationTimeTags).\n"
           "\n"
           "Options:\n"
           "  --json       one JSON object (file, result, connections, tags, notes) instead of lines\n"
           "  --help       show this help\n"
           "  --version    show the version\n"
           "\n"
           "Exit status:\n"
           "  0  the driver starts with this file and nothing is reported\n"
           "  1  the driver rejects the file and does not start\n"
           "  2  a bad command line (nothing is checked)\n"
           "  3  the driver starts, with the warnings reported\n";
}
