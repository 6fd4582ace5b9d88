// Shared set-up of the fuzz targets: a quiet process and a tag table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "log/Logger.h"
#include "tags/TagManager.h"

namespace fuzz {

// The decoder's console traces go to standard output; libFuzzer reports on
// standard error, so only standard output is silenced.
inline void silenceStdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
}

// The logging thread never runs here: queued messages are taken out after
// each input, so every input sees an empty queue and every log call formats.
inline void drainLog() {
    Logger::LogMessage m;
    while (Logger::dequeue(m)) {
    }
}

// Tags at the addresses the seeds and the mutator reach most often: low IOAs,
// a block around 100 and 1000, and a few at the ends of the 24-bit range.
inline std::shared_ptr<TagManager> makeTags() {
    auto tags = std::make_shared<TagManager>();
    const TagType types[] = {TagType::DI, TagType::DPI, TagType::AI, TagType::AIS, TagType::FI};
    auto add = [&](unsigned ioa) {
        tags->addTag(std::make_unique<TagConfig>("T" + std::to_string(ioa), types[ioa % 5], ioa, 1, false, false));
    };
    for (unsigned ioa = 0; ioa < 64; ++ioa) add(ioa);
    for (unsigned ioa = 100; ioa < 132; ++ioa) add(ioa);
    for (unsigned ioa = 1000; ioa < 1032; ++ioa) add(ioa);
    add(0xFFFF);
    add(0xFFFFFF);
    add(0x1000000);
    drainLog();
    return tags;
}

}  // namespace fuzz
