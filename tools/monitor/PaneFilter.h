// Which driver lines the terminal's driver-output pane shows.
//
// The driver prints two kinds of lines: its log, "[DATE TIME] [IEC104Master]
// [LEVEL] [TID:...] text", and console traces of its own (values as some
// types decode them, start and stop lines). The pane shows log lines from a
// level up (WARN by default) and the monitor's own lines; console traces and
// lower levels only with `All`. Every line, whatever the pane shows, still
// goes to --log FILE.
#pragma once

#include <cstddef>
#include <string>

class PaneFilter {
public:
    enum class Level { Debug, Info, Warn, Error, All };

    explicit PaneFilter(Level from = Level::Warn) : from_(from) {}

    // "debug", "info", "warn", "error", "all" (any letter case); false for another text.
    static bool parse(const std::string& text, Level& out);
    static const char* name(Level level);

    Level from() const { return from_; }

    // Whether the pane shows `line` (without its newline).
    bool shows(const char* line, std::size_t size) const;

private:
    Level from_;
};
