#pragma once

#include <memory>

#include "config/CommandTagConfig.h"

struct TagConfig;

// One accepted command tag of a connection. Its position in the
// connection's list is the tag's commandSlot.
struct CommandTagEntry {
    std::shared_ptr<TagConfig> tag;
    CommandTagConfig command;
};
