#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/TagType.h"
#include "tags/TagOwner.h"

class CommandTracker;

// One configured tag with its live state. The six configured fields never
// change after construction; the four live fields are separate atomics
// written by the owning connection thread and read by any thread (relaxed).
struct TagConfig {
    TagConfig(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass, bool log, bool store);
    TagConfig(const TagConfig&) = delete;
    TagConfig& operator=(const TagConfig&) = delete;

    std::string name;
    TagType type;
    uint32_t ioa;
    uint8_t dataClass;
    bool log;
    bool store;
    std::size_t index;  // position in the host index table it was published in

    std::atomic<double> value;
    std::atomic<uint8_t> cot;
    std::atomic<int64_t> timestamp;  // ms since the Unix epoch, 0 = never updated
    std::atomic<uint8_t> quality;

    // The connection the tag was configured for (tag directory); set before
    // the tag is published, never changed after. Empty for a tag made outside a parse.
    std::shared_ptr<const TagOwner> owner;
    uint8_t commandType = 0;  // command type id (45..51, 58..64); 0: not a command tag
    // Set once while parsing for a command tag: its connection's command
    // life and the tag's slot there.
    std::shared_ptr<CommandTracker> commandTracker;
    uint32_t commandSlot = 0;
};
