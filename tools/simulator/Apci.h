// APCI octets: the 6-octet header that starts every APDU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Apci {
public:
    static constexpr uint8_t START = 0x68;
    static constexpr std::size_t HEADER_SIZE = 6;
    // The length octet counts the 4 control octets plus at most 249 ASDU octets.
    static constexpr uint8_t MIN_LENGTH = 4;
    static constexpr uint8_t MAX_LENGTH = 253;
    static constexpr std::size_t MAX_ASDU = 249;
    static constexpr uint16_t SEQ_MODULO = 32768;  // N(S) and N(R) are 15 bits

    static constexpr uint8_t STARTDT_ACT = 0x07;
    static constexpr uint8_t STARTDT_CON = 0x0B;
    static constexpr uint8_t STOPDT_ACT = 0x13;
    static constexpr uint8_t STOPDT_CON = 0x23;
    static constexpr uint8_t TESTFR_ACT = 0x43;
    static constexpr uint8_t TESTFR_CON = 0x83;

    enum class Format { I, S, U };

    // Bit 0 of control octet 1 clear: I; bits 0,1 = 01: S; 11: U.
    static Format format(uint8_t control1) {
        if ((control1 & 0x01) == 0) return Format::I;
        return (control1 & 0x02) ? Format::U : Format::S;
    }
    static std::array<uint8_t, 6> uFrame(uint8_t function) { return {START, 4, function, 0, 0, 0}; }
    static std::array<uint8_t, 6> sFrame(uint16_t nr) {
        return {START, 4, 0x01, 0x00, static_cast<uint8_t>(nr << 1), static_cast<uint8_t>(nr >> 7)};
    }
    // Writes N(S) and N(R) into the control field of an I-format APDU.
    static void stamp(uint8_t* apdu, uint16_t ns, uint16_t nr) {
        apdu[2] = static_cast<uint8_t>(ns << 1);
        apdu[3] = static_cast<uint8_t>(ns >> 7);
        apdu[4] = static_cast<uint8_t>(nr << 1);
        apdu[5] = static_cast<uint8_t>(nr >> 7);
    }
    // Reads a 15-bit sequence number from its two control octets.
    static uint16_t seq(const uint8_t* two) {
        return static_cast<uint16_t>(((two[0] >> 1) | (two[1] << 7)) & 0x7FFF);
    }
};
