// APCI octets of IEC 60870-5-104: building U-, S- and I-format control
// fields, telling a received control field's format, and the hex text of an
// APDU for the log. Pure functions over octets; no socket, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ApciCodec {

constexpr uint8_t START_OCTET = 0x68;
constexpr std::size_t APDU_HEADER_SIZE = 6;  // start, length, four control octets
// The length octet counts at most 253 octets (control field included), so an
// ASDU has at most 253 - 4 = 249 octets.
constexpr std::size_t MAX_ASDU_LENGTH = 249;
constexpr std::size_t MAX_APDU_SIZE = APDU_HEADER_SIZE + MAX_ASDU_LENGTH;
// What a received length octet can claim: 255 + start and length octets.
constexpr std::size_t MAX_CUT_APDU_SIZE = 257;
// A length octet counts the four control octets and at most 249 ASDU octets.
constexpr uint8_t MIN_LENGTH_OCTET = 4;
constexpr uint8_t MAX_LENGTH_OCTET = 253;
// The standard's k: at most this many own I-frames unacknowledged.
constexpr uint16_t SEND_WINDOW_K = 12;

using Header = std::array<uint8_t, APDU_HEADER_SIZE>;

// U-format function codes (control octet 1).
constexpr uint16_t STARTDT_ACT = 0x07;
constexpr uint16_t STARTDT_CON = 0x0B;
constexpr uint16_t STOPDT_ACT = 0x13;
constexpr uint16_t STOPDT_CON = 0x23;
constexpr uint16_t TESTFR_ACT = 0x43;
constexpr uint16_t TESTFR_CON = 0x83;

enum class FrameFormat : uint8_t { I, S, U };

// Decided by control octet 1 alone: bit 0 clear is I; bit 0 set, bit 1 clear is S; both set is U.
constexpr FrameFormat classify(uint8_t control1) {
    return (control1 & 0x01) == 0 ? FrameFormat::I : ((control1 & 0x02) == 0 ? FrameFormat::S : FrameFormat::U);
}

// A 16-bit counter goes on the wire as its low 15 bits shifted left by one, low octet first.
constexpr uint8_t seqLow(uint16_t counter) { return static_cast<uint8_t>((counter << 1) & 0xFE); }
constexpr uint8_t seqHigh(uint16_t counter) { return static_cast<uint8_t>((counter >> 7) & 0xFF); }
// The 15-bit sequence number carried by two received control octets.
constexpr uint16_t seqFromOctets(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(((low | high << 8) >> 1) & 0x7FFF);
}

// How many of the I-frames numbered acked, acked + 1, ..., sent - 1 (16-bit
// counters, 15 bits on the wire) a received N(R) acknowledges: 0 to
// sent - acked. -1 when it names a frame never sent, or goes back behind
// what was already acknowledged.
constexpr int ackAdvance(uint16_t nr, uint16_t acked, uint16_t sent) {
    const int outstanding = static_cast<uint16_t>(sent - acked) & 0x7FFF;
    const int advance = (nr - acked) & 0x7FFF;
    return advance <= outstanding ? advance : -1;
}

Header uFrame(uint16_t code);
Header sFrame(uint16_t recvSeq);
// APCI of an I-frame carrying asduLength octets; the length octet is taken modulo 256.
Header iFrameHeader(std::size_t asduLength, uint16_t sendSeq, uint16_t recvSeq);

// Writes "%02X " per octet into out (zero-terminated), as many whole octets
// as fit into outSize - 1 characters; returns the number of characters written.
std::size_t hexDump(const uint8_t* data, std::size_t length, char* out, std::size_t outSize);

// The log text of one APDU: "[", name, tail, the "%02X " text of its octets
// and a newline, exactly as snprintf("[%s]...%s\n") into a buffer of cap + 1
// characters would give it (cut after cap characters, also inside an
// octet's text), without the terminator. Returns the characters written.
std::size_t frameLogText(const char* name, const char* tail, const uint8_t* data, std::size_t length, char* out,
                         std::size_t cap);

// The same text in two steps, for a logger that builds it when it writes the
// line: frameLogPayload keeps "[", name and tail and the octets whose text
// can show within cap characters, in at most `room` octets at `out` (0 when
// that is too little: the caller then builds the text itself), and
// frameLogTextFromPayload turns that payload into what frameLogText with the
// same cap gives.
std::size_t frameLogPayload(const char* name, const char* tail, const uint8_t* data, std::size_t length,
                            std::size_t cap, char* out, std::size_t room);
std::size_t frameLogTextFromPayload(const char* payload, std::size_t length, char* out, std::size_t cap);

}  // namespace ApciCodec
