#include "MonitorOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool parseSeconds(const char* text, double& out) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0.0 || v > 1e9) return false;
    out = v;
    return true;
}

bool parseInterval(const char* text, int& out) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 10 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool MonitorOptions::parse(int argc, char** argv, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasInlineValue = false;
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasInlineValue = true;
            }
        }
        // Options that take a value accept "--opt VALUE" and "--opt=VALUE".
        auto takeValue = [&](std::string& into) {
            if (hasInlineValue) {
                into = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        auto noValue = [&]() {
            if (!hasInlineValue) return true;
            error = arg + " takes no value";
            return false;
        };

        if (arg == "-h" || arg == "--help") {
            help = true;
            return true;
        } else if (arg == "--version") {
            version = true;
            return true;
        } else if (arg == "--json") {
            if (!noValue()) return false;
            json = true;
        } else if (arg == "--plain") {
            if (!noValue()) return false;
            plain = true;
        } else if (arg == "--plugin") {
            if (!takeValue(pluginPath)) return false;
            if (pluginPath.empty()) {
                error = "--plugin needs a path";
                return false;
            }
        } else if (arg == "--log") {
            if (!takeValue(logPath)) return false;
            if (logPath.empty()) {
                error = "--log needs a path";
                return false;
            }
        } else if (arg == "--seconds") {
            std::string text;
            if (!takeValue(text)) return false;
            if (!parseSeconds(text.c_str(), seconds)) {
                error = "--seconds needs a number of seconds (0 or more), not '" + text + "'";
                return false;
            }
        } else if (arg == "--interval") {
            std::string text;
            if (!takeValue(text)) return false;
            if (!parseInterval(text.c_str(), intervalMs)) {
                error = "--interval needs milliseconds from 10 to 3600000, not '" + text + "'";
                return false;
            }
        } else if (arg == "--") {
            for (++i; i < argc; ++i) {
                if (!configPath.empty()) {
                    error = "only one configuration file can be given";
                    return false;
                }
                configPath = argv[i];
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            if (!configPath.empty()) {
                error = "only one configuration file can be given";
                return false;
            }
            configPath = arg;
        }
    }
    if (configPath.empty()) {
        error = "no configuration file given";
        return false;
    }
    return true;
}

const char* MonitorOptions::usage() {
    return "Usage: iec104-monitor [options] CONFIG.xml\n"
           "Loads the IEC 60870-5-104 master driver plug-in, starts it with CONFIG.xml and\n"
           "shows every tag live (host index, station, name, IOA, value, quality, time of\n"
           "the last update and its age) until Ctrl-C.\n"
           "\n"
           "  --plugin PATH   plug-in to load; default: libIEC60870_5_104_Master_Driver.so\n"
           "                  beside this program, then in the installed library folder,\n"
           "                  then wherever the dynamic loader finds it\n"
           "  --seconds N     stop after N seconds (decimals allowed)\n"
           "  --interval MS   time between snapshots in milliseconds (default 1000)\n"
           "  --json          one JSON object per tag per snapshot\n"
           "  --plain         plain text snapshots even on a terminal\n"
           "  --log FILE      also write every line the driver prints to FILE\n"
           "  -h, --help      show this text\n"
           "  --version       show the version\n"
           "\n"
           "The table, snapshots or JSON go to standard output. Everything the driver\n"
           "prints goes to standard error; on a terminal its latest lines are shown\n"
           "below the table instead.\n"
           "Quality letters: IV invalid, NT not topical, SB substituted, BL blocked,\n"
           "OV overflow.\n"
           "Exit status: 0 after --seconds or SIGINT/SIGTERM/SIGHUP (the driver is\n"
           "stopped and destroyed first), 1 when the driver rejects the configuration,\n"
           "2 for a bad command line, 3 when the plug-in cannot be loaded.\n";
}
