#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One more path to the same outstation: <Redundant IpAddress="..." Port="..."/>.
struct RedundantPath {
    std::string ipAddress;  // dotted IPv4 text as written
    uint32_t port = 0;
    int line = 0;  // of the element, for the check tool's notes
};

// Where one outstation listens.
struct NetworkConfig {
    std::string ipAddress;  // dotted IPv4 text as written in the file, or the <Host> text
    // <Host> instead of <IpAddress>: ipAddress is a DNS name or an IPv4 or
    // IPv6 literal, resolved on every connection attempt.
    bool byHost = false;
    uint32_t port;          // as written; the connection validates the range
    // Up to three more paths (opt-in): the connection is then a redundancy group, one path in
    // data transfer at a time.
    std::vector<RedundantPath> redundant;
};
