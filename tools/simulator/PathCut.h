// How a test cuts one path (listening address) of a simulated outstation.
#pragma once

#include <optional>
#include <string_view>

enum class PathCut {
    None,     // the path works (again)
    Close,    // its connections are closed, and each new one is closed as soon as it is accepted
    Reset,    // the same with a reset (RST) instead of an orderly close
    Silence,  // its connections stay open but nothing is answered or sent, as on a dead wire
};

inline std::optional<PathCut> pathCutFromName(std::string_view name) {
    if (name == "none") return PathCut::None;
    if (name == "close") return PathCut::Close;
    if (name == "reset") return PathCut::Reset;
    if (name == "silence") return PathCut::Silence;
    return std::nullopt;
}
