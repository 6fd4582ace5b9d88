#pragma once

#include <cstdint>

// The command attributes of one <Tag>: what writeTag sends for it.
struct CommandTagConfig {
    uint8_t typeId = 0;            // 45..51 or 58..64; 0: not a command tag
    uint32_t ioa = 0;              // the command's address (CommandIOA, default the tag's IOA)
    uint8_t qualifier = 0;         // QU or QL
    bool select = false;           // select before operate
    uint32_t timeoutSeconds = 15;  // confirmation awaited this long (default t1)
};
