// Octets written as hex text in tests: "68 04 07 00 00 00".
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

// Converts between octets and hex text in both directions. Reading skips whitespace and pairs up
// the remaining digits of either case; writing gives upper-case pairs with single spaces, which
// read back to the same bytes.
inline std::vector<uint8_t> hexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            // For "68", hi is 6 and v is 8, giving 6 * 16 + 8 = 104.
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}
