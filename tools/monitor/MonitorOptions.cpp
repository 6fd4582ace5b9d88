/*
 * Turns argv into MonitorOptions and writes the help text, both from the table OPTIONS. parse()
 * splits each argument into an option name and a value, finds the entry with findOption() and lets
 * the entry's apply function check the value and store it. Arguments that are not options go to
 * setConfig(). After the loop come the rules between options, which need the whole line to have
 * been read. The first error ends parsing with its text in `error`, and fields set up to then keep
 * their new values.
 */
#include "MonitorOptions.h"

#include "CommandRun.h"
#include "WebAccess.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The whole text must be one number: an `end` still at the start catches empty or non-numeric
// text, and a character left at `end` catches "5s". strtod also accepts "inf" and "nan", which
// isfinite turns away. Negative values are refused, so a value below 0 in MonitorOptions::seconds
// can only mean that the option was not given. `out` changes only on success.
bool parseSeconds(const std::string& text, double& out) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0.0 || v > 1e9) return false;
    out = v;
    return true;
}

// The same whole-text check as in parseSeconds, so "1.5" fails at the point. The range is tested
// while the value is still a long, so the cast to int cannot lose anything.
bool parseInterval(const std::string& text, int& out) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || v < 10 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

// One option: how it is written, what it does with its value (null for a
// flag), and its lines in --help.
struct Option {
    const char* shortName;  // "-h" or null
    const char* longName;   // "--json"
    const char* valueName;  // "PATH"; null: a flag
    // Applies the option; false with one line in `error`. `value` is empty for a flag.
    bool (*apply)(MonitorOptions& o, const std::string& value, std::string& error);
    const char* help;       // may hold "\n" for further lines
    bool endsParsing;       // --help, --version: the rest of the line is not looked at
};

// Refuses an empty value, which the command line can still deliver as "--log=" or as an empty
// quoted argument; the result then reads "--log needs a path". Callers have stored the value
// already, but their false result ends parsing.
bool needText(const std::string& value, const char* option, const char* what, std::string& error) {
    if (!value.empty()) return true;
    error = std::string(option) + " needs " + what;
    return false;
}

// The order here is the order in --help. The flag entries return the assignment itself, which
// yields true, so setting the flag also reports success.
const Option OPTIONS[] = {
    {nullptr, "--plugin", "PATH",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         o.pluginPath = v;
         return needText(v, "--plugin", "a path", e);
     },
     "plug-in to load; default: libIEC60870_5_104_Master_Driver.so\n"
     "beside this program, then in the installed library folder,\n"
     "then wherever the dynamic loader finds it",
     false},
    {nullptr, "--seconds", "N",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         if (parseSeconds(v, o.seconds)) return true;
         e = "--seconds needs a number of seconds (0 or more), not '" + v + "'";
         return false;
     },
     "stop after N seconds (decimals allowed)", false},
    {nullptr, "--interval", "MS",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         if (parseInterval(v, o.intervalMs)) return true;
         e = "--interval needs milliseconds from 10 to 3600000, not '" + v + "'";
         return false;
     },
     "time between snapshots in milliseconds (default 1000)", false},
    {nullptr, "--filter", "PATTERN",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         o.filter = v;
         return needText(v, "--filter", "a pattern", e);
     },
     "show only the stations and tags whose name contains PATTERN,\n"
     "or matches it whole when it has a wildcard (* ? [...]);\n"
     "a station's match shows all its tags",
     false},
    {nullptr, "--json", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.json = true; },
     "one JSON object per station and per tag per snapshot", false},
    {nullptr, "--events", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.events = true; },
     "instead of the table: every event as a line (time tag with ms,\n"
     "station, tag, value, quality, cause), also every change between\n"
     "two snapshots, link changes and command steps; with --json one\n"
     "JSON object per event",
     false},
    {nullptr, "--plain", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.plain = true; },
     "plain text snapshots even on a terminal", false},
    {nullptr, "--standby", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.standby = true; },
     "start the driver in hot standby: connections up and supervised,\n"
     "no data transfer; SIGUSR1 (or the key a) makes it active,\n"
     "SIGUSR2 (or the key s) puts it back in standby",
     false},
    {nullptr, "--log", "FILE",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         o.logPath = v;
         return needText(v, "--log", "a path", e);
     },
     "also write every line the driver prints to FILE", false},
    {nullptr, "--pane", "LEVEL",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         if (PaneFilter::parse(v, o.paneLevel)) return true;
         e = "--pane needs debug, info, warn, error or all, not '" + v + "'";
         return false;
     },
     "the terminal's driver-output pane shows log lines from LEVEL up:\n"
     "debug, info, warn (default), error; all: every line as printed,\n"
     "console traces too (--log FILE keeps every line whatever LEVEL)",
     false},
    {nullptr, "--command", "TAG=VALUE",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         // Parsed here only to reject a malformed command before anything starts; `request` is
         // dropped and the text itself is kept. Each use appends, so repeated options keep their
         // order.
         CommandRun::Request request;
         if (!CommandRun::parse(v, request, e)) return false;
         o.commands.push_back(v);
         return true;
     },
     "once data transfer is up, send VALUE to the command tag TAG with\n"
     "writeTag and show the command's life until it ends, then stop;\n"
     "repeatable (in order). Exit 0 only when every command was confirmed\n"
     "(and terminated, where the outstation terminates commands)",
     false},
    {nullptr, "--http", "ADDRESS:PORT",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         // As with --command, the parsed form serves only as a check and the text is stored; a
         // second --http replaces the first.
         WebAccess::Listen listen;
         if (!WebAccess::parseListen(v, listen, e)) return false;
         o.http = v;
         return true;
     },
     "instead of the table, serve a web view of the stations,\n"
     "tags, trends and events; PORT alone listens on 127.0.0.1;\n"
     "another address needs an access token (--token-file, or\n"
     "one printed at start)",
     false},
    {nullptr, "--token-file", "FILE",
     [](MonitorOptions& o, const std::string& v, std::string& e) {
         o.tokenFile = v;
         return needText(v, "--token-file", "a path", e);
     },
     "the web view's access token: the first line of FILE", false},
    {nullptr, "--allow-commands", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.allowCommands = true; },
     "let the web view send commands (each confirmed on the page)", false},
    {nullptr, "--allow-remote-commands", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.allowRemoteCommands = true; },
     "with --allow-commands: also from other machines,\n"
     "over plain HTTP", false},
    {"-h", "--help", nullptr, [](MonitorOptions& o, const std::string&, std::string&) { return o.help = true; },
     "show this text", true},
    {nullptr, "--version", nullptr,
     [](MonitorOptions& o, const std::string&, std::string&) { return o.version = true; }, "show the version",
     true},
};

// Names must match exactly, so abbreviations such as "--sec" are unknown options. The null test on
// shortName has to come first, because comparing a std::string with a null pointer is undefined.
const Option* findOption(const std::string& name) {
    for (const Option& option : OPTIONS) {
        if (name == option.longName || (option.shortName != nullptr && name == option.shortName)) return &option;
    }
    return nullptr;
}

// A non-empty configPath is the mark that a file was already given, so a second one is an error
// instead of silently replacing the first.
bool setConfig(MonitorOptions& o, const char* path, std::string& error) {
    if (!o.configPath.empty()) {
        error = "only one configuration file can be given";
        return false;
    }
    o.configPath = path;
    return true;
}

}  // namespace

bool MonitorOptions::parse(int argc, char** argv, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // After "--" every argument counts as a path, which is how a configuration file whose
            // name starts with '-' can be given.
            for (++i; i < argc; ++i)
                if (!setConfig(*this, argv[i], error)) return false;
            break;
        }
        // A lone "-" and an empty argument are too short to be options and go the way of a
        // configuration path; the size test also keeps arg[0] meaningful.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!setConfig(*this, argv[i], error)) return false;
            continue;
        }
        // Options that take a value accept "--opt VALUE" and "--opt=VALUE".
        std::string value;
        bool inlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            // Only the first '=' splits, so a value may contain more of them: "--command=P1=5"
            // becomes the option "--command" with the value "P1=5". Single-dash arguments are not
            // split, so "-h=x" is looked up whole and is unknown.
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                inlineValue = true;
            }
        }
        const Option* option = findOption(arg);
        if (option == nullptr) {
            error = "unknown option " + arg;
            return false;
        }
        if (option->valueName == nullptr && inlineValue) {
            error = arg + " takes no value";
            return false;
        }
        // inlineValue, not an empty `value`, tells whether a value was given: "--log=" must reach
        // needText and not swallow the next argument.
        if (option->valueName != nullptr && !inlineValue) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even with a leading dash:
            // "--seconds -1" passes "-1" to parseSeconds, which refuses it.
            value = argv[++i];
        }
        if (!option->apply(*this, value, error)) return false;
        // Returning here skips the checks below, so --help works without a configuration file. An
        // error further left on the line has already ended parsing by then.
        if (option->endsParsing) return true;
    }
    if (configPath.empty()) {
        error = "no configuration file given";
        return false;
    }
    // The web view's options mean nothing without --http. When several were given, the message
    // names just one, in the order token file, commands, remote commands.
    if (http.empty() && (!tokenFile.empty() || allowCommands || allowRemoteCommands)) {
        error = std::string(!tokenFile.empty() ? "--token-file" : allowCommands ? "--allow-commands"
                                                                                  : "--allow-remote-commands") +
                " needs --http";
        return false;
    }
    if (!http.empty() && (!commands.empty() || events)) {
        error = std::string("--http and ") + (events ? "--events" : "--command") + " cannot be combined";
        return false;
    }
    if (allowRemoteCommands && !allowCommands) {
        error = "--allow-remote-commands needs --allow-commands";
        return false;
    }
    return true;
}

std::string MonitorOptions::usage() {
    std::string text =
        "Usage: iec104-monitor [options] CONFIG.xml\n"
        "Loads the IEC 60870-5-104 master driver plug-in, starts it with CONFIG.xml and\n"
        "shows each station's link (state, since when, links lost, last error) and\n"
        "every tag live (host index, station, name, type, IOA, value, quality, time of\n"
        "the last update and its age) until Ctrl-C.\n"
        "\n";
    constexpr std::size_t HELP_COLUMN = 20;
    for (const Option& option : OPTIONS) {
        std::string left = "  ";
        if (option.shortName != nullptr) left += std::string(option.shortName) + ", ";
        left += option.longName;
        if (option.valueName != nullptr) left += std::string(" ") + option.valueName;
        // Pads the left part to column 20, but leaves at least two spaces before the help text. "
        // --json" has 8 characters and is filled up to 20; "  --command TAG=VALUE" has 21, so it
        // grows to 23 and its first help line starts three columns further right than the
        // following ones.
        left.resize(left.size() + 2 > HELP_COLUMN ? left.size() + 2 : HELP_COLUMN, ' ');
        const char* help = option.help;
        // Each round prints one line of the help text: the first behind the option's name, further
        // ones behind 20 spaces. `help` moves past the newline if there was one, otherwise onto
        // the terminating zero, which ends the loop.
        for (bool first = true; *help != '\0'; first = false) {
            const char* end = std::strchr(help, '\n');
            const std::size_t n = end ? static_cast<std::size_t>(end - help) : std::strlen(help);
            text += first ? left : std::string(HELP_COLUMN, ' ');
            text.append(help, n);
            text += '\n';
            help += n + (end ? 1 : 0);
        }
    }
    // Paragraphs apart, so that the man page made from this text keeps them apart.
    text +=
        "\n"
        "The table, snapshots or JSON go to standard output. Everything the driver\n"
        "prints goes to standard error; on a terminal its latest lines are shown\n"
        "below the table instead (see --pane).\n"
        "\n"
        "Station states: not started, connecting, connected (TCP up, no data\n"
        "transfer yet), data transfer.\n"
        "\n"
        "Quality letters: IV invalid, NT not topical (not current, as after a link\n"
        "loss), SB substituted, BL blocked, OV overflow.\n"
        "\n"
        "Exit status: 0 after --seconds or SIGINT/SIGTERM/SIGHUP (the driver is\n"
        "stopped and destroyed first), 1 when the driver rejects the configuration,\n"
        "2 for a bad command line, 3 when the plug-in cannot be loaded; with --command,\n"
        "1 also when a command was not confirmed.\n";
    return text;
}
