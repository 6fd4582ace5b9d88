#pragma once

#include <cstdint>
#include <string>

// Where one outstation listens.
struct NetworkConfig {
    std::string ipAddress;  // dotted IPv4 text as written in the file, or the <Host> text
    // <Host> instead of <IpAddress>: ipAddress is a DNS name or an IPv4 or
    // IPv6 literal, resolved on every connection attempt.
    bool byHost = false;
    uint32_t port;          // as written; the connection validates the range
};
