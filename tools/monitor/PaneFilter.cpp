/*
 * Decides by a line's text whether the pane shows it. parse() and name() translate between words
 * and levels through the same table; shows() lets everything pass for All, then lines with the
 * monitor's own prefix, and otherwise takes the level from logLevel() and compares it with from_.
 */
#include "PaneFilter.h"

#include <strings.h>

#include <cstring>

namespace {

const struct {
    const char* text;
    PaneFilter::Level level;
} NAMES[] = {{"debug", PaneFilter::Level::Debug},
             {"info", PaneFilter::Level::Info},
             {"warn", PaneFilter::Level::Warn},
             {"error", PaneFilter::Level::Error},
             {"all", PaneFilter::Level::All}};

// The level of a log line, "[DATE TIME] [IEC104Master] [LEVEL] ...", after
// any colour sequence; false for a line of another shape.
bool logLevel(const char* line, std::size_t size, PaneFilter::Level& out) {
    std::size_t i = 0;
    if (i < size && line[i] == '\x1b')
        while (i < size && line[i] != 'm') ++i;
    if (i < size && line[i] == 'm') ++i;
    static const char MODULE[] = "] [IEC104Master] [";
    const char* module = nullptr;
    // The module mark must start within 40 characters after the colour sequence, so the same text
    // further into a message does not count. In "[2024-05-17 12:34:56.789] [IEC104Master] [WARN]"
    // it starts at offset 24, and `module` then points at "WARN]".
    for (std::size_t j = i; j + sizeof MODULE - 1 <= size && j < i + 40; ++j)
        if (std::memcmp(line + j, MODULE, sizeof MODULE - 1) == 0) {
            module = line + j + sizeof MODULE - 1;
            break;
        }
    if (i >= size || line[i] != '[' || module == nullptr) return false;
    const std::size_t left = size - static_cast<std::size_t>(module - line);
    static const struct {
        const char* text;
        PaneFilter::Level level;
    } LOGGED[] = {{"DEBUG]", PaneFilter::Level::Debug},
                  {"INFO]", PaneFilter::Level::Info},
                  {"WARN]", PaneFilter::Level::Warn},
                  {"ERROR]", PaneFilter::Level::Error}};
    for (const auto& l : LOGGED) {
        const std::size_t n = std::strlen(l.text);
        if (left >= n && std::memcmp(module, l.text, n) == 0) {
            out = l.level;
            return true;
        }
    }
    return false;
}

}  // namespace

bool PaneFilter::parse(const std::string& text, Level& out) {
    for (const auto& n : NAMES)
        if (strcasecmp(text.c_str(), n.text) == 0) {
            out = n.level;
            return true;
        }
    return false;
}

const char* PaneFilter::name(Level level) {
    for (const auto& n : NAMES)
        if (n.level == level) return n.text;
    return "warn";
}

bool PaneFilter::shows(const char* line, std::size_t size) const {
    // All is the highest enumerator, so without this return the comparison below would hide even
    // errors.
    if (from_ == Level::All) return true;
    static const char OWN[] = "iec104-monitor: ";
    if (size >= sizeof OWN - 1 && std::memcmp(line, OWN, sizeof OWN - 1) == 0) return true;
    Level level;
    if (!logLevel(line, size, level)) return false;
    // With from_ at Warn (2), an INFO line (1) is hidden and an ERROR line (3) shown.
    return static_cast<int>(level) >= static_cast<int>(from_);
}
