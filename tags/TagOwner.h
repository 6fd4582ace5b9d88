#pragma once

#include <cstdint>
#include <string>

// The connection a tag was configured for, as the host's tag directory names
// it. One per connection, shared by its tags; never changes.
struct TagOwner {
    std::string connection;  // MasterConnection name
    int32_t masterId = 0;
};
