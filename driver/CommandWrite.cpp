#include "driver/CommandWrite.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "iec104/CommandTracker.h"
#include "tags/TagIndex.h"

bool writeCommandTag(int hostIndex, double value) {
    if (hostIndex < 0 || static_cast<std::size_t>(hostIndex) >= MAX_TAGS) return true;
    const std::shared_ptr<TagConfig> tag = g_tagIndex.at(static_cast<std::size_t>(hostIndex));
    if (!tag || tag->commandType == 0 || !tag->commandTracker) return true;
    const CommandTracker::Submit result = tag->commandTracker->submit(
        tag->commandSlot, value, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    if (result == CommandTracker::Submit::Queued) return true;
    // One line in one write, so lines of several host threads never mix.
    char line[512];
    const int n = std::snprintf(line, sizeof line, "Write Tag Fail: %s value %.10g: %s\n", tag->name.c_str(), value,
                                CommandTracker::reasonText(result));
    if (n > 0) std::fwrite(line, 1, std::min(static_cast<std::size_t>(n), sizeof line - 1), stderr);
    std::fflush(stderr);
    return false;
}
