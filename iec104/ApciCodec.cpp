#include "iec104/ApciCodec.h"

namespace ApciCodec {

namespace {

// Two upper-case hex digits per octet value.
struct HexTable {
    char digits[256][2];
    constexpr HexTable() : digits() {
        constexpr char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            digits[i][0] = hex[i >> 4];
            digits[i][1] = hex[i & 0xF];
        }
    }
};
constexpr HexTable HEX_TABLE;

}  // namespace

Header uFrame(uint16_t code) {
    return {START_OCTET, 0x04, static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8), 0x00, 0x00};
}

Header sFrame(uint16_t recvSeq) { return {START_OCTET, 0x04, 0x01, 0x00, seqLow(recvSeq), seqHigh(recvSeq)}; }

Header iFrameHeader(std::size_t asduLength, uint16_t sendSeq, uint16_t recvSeq) {
    return {START_OCTET,       static_cast<uint8_t>((asduLength + 4) & 0xFF), seqLow(sendSeq), seqHigh(sendSeq),
            seqLow(recvSeq), seqHigh(recvSeq)};
}

std::size_t hexDump(const uint8_t* data, std::size_t length, char* out, std::size_t outSize) {
    if (outSize == 0) return 0;
    const std::size_t fit = (outSize - 1) / 3;
    if (length > fit) length = fit;
    char* p = out;
    for (std::size_t i = 0; i < length; ++i) {
        const char* d = HEX_TABLE.digits[data[i]];
        p[0] = d[0];
        p[1] = d[1];
        p[2] = ' ';
        p += 3;
    }
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

}  // namespace ApciCodec
