#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CommandTracker;

// The connection a tag was configured for, as the host's tag directory names
// it. One per connection, shared by its tags; kept by their tag manager's
// storage.
struct TagOwner {
    std::string connection;  // MasterConnection name
    int32_t masterId = 0;
    // The connection's command life, for its command tags: set once when the
    // connections are built, read with std::atomic_load (the tags may
    // already be published then). Empty for a connection without command tags.
    mutable std::shared_ptr<CommandTracker> commandTracker;
};
