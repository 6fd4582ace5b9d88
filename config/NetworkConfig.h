#pragma once

#include <cstdint>
#include <string>

// Where one outstation listens.
struct NetworkConfig {
    std::string ipAddress;  // dotted IPv4 text as written in the file
    uint32_t port;          // as written; the connection validates the range
};
