// What a connection accepts as the outstation's address: a dotted IPv4
// address and a TCP port up to 65535. Anything else is never connected to
// (not guessed at); the configuration check reports it from the same rules.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

constexpr uint32_t MAX_TCP_PORT = 0xFFFF;

inline bool parseDottedIPv4(const std::string& text, in_addr& out) {
    return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

inline bool isDottedIPv4(const std::string& text) {
    in_addr unused{};
    return parseDottedIPv4(text, unused);
}
