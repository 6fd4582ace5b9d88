// What a connection accepts as the outstation's address: a dotted IPv4
// address (<IpAddress>) or a DNS name, IPv4 or IPv6 literal (<Host>), and a
// TCP port up to 65535. Anything else is never connected to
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

inline bool isIPv6Literal(const std::string& text) {
    in6_addr unused{};
    return inet_pton(AF_INET6, text.c_str(), &unused) == 1;
}

// A DNS name as a resolver takes it: labels of 1 to 63 letters, digits and
// hyphens (not at either end), separated by dots, at most 253 characters; a
// final dot is allowed.
inline bool isDnsName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const std::size_t length = i - labelStart;
            if (length == 0 || length > 63 || name[labelStart] == '-' || name[i - 1] == '-') return false;
            labelStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// What <Host> accepts.
inline bool isHostText(const std::string& text) { return isDottedIPv4(text) || isIPv6Literal(text) || isDnsName(text); }
