#include "iec104/ApciCodec.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// "XX " of every octet value as the first three bytes of a 32-bit word, so
// one store writes an octet's text (the fourth byte is overwritten next).
struct HexWords {
    uint32_t word[256];
    constexpr HexWords() : word() {
        constexpr char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            const uint32_t hi = static_cast<uint8_t>(hex[i >> 4]), lo = static_cast<uint8_t>(hex[i & 0xF]);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word[i] = hi << 24 | lo << 16 | uint32_t{' '} << 8;
#else
            word[i] = hi | lo << 8 | uint32_t{' '} << 16;
#endif
        }
    }
};
constexpr HexWords HEX_WORDS;

#if defined(__x86_64__)
// 16 octets at a time: their 32 digits from a nibble table, spread over the 48
// characters with a blank after every pair. SSSE3 byte shuffles; used only
// where the processor has them.
__attribute__((target("ssse3"))) std::size_t hexBlocks(const uint8_t* data, std::size_t blocks, char* out) {
    const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    const __m128i low = _mm_set1_epi8(0x0F);
    // Where each output character comes from: a digit of the pairs vector, or (-1) a blank.
    const __m128i a0 = _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
    const __m128i a1 = _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, -1, 2, 3, -1, 4, 5);
    const __m128i b2 = _mm_setr_epi8(-1, 6, 7, -1, 8, 9, -1, 10, 11, -1, 12, 13, -1, 14, 15, -1);
    const __m128i blanks0 = _mm_setr_epi8(0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0);
    const __m128i blanks1 = _mm_setr_epi8(0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0);
    const __m128i blanks2 = _mm_setr_epi8(' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ');
    for (std::size_t b = 0; b < blocks; ++b, data += 16, out += 48) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
        const __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(x, 4), low));
        const __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(x, low));
        const __m128i pa = _mm_unpacklo_epi8(hi, lo);  // digits of octets 0-7
        const __m128i pb = _mm_unpackhi_epi8(hi, lo);  // digits of octets 8-15
        const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(pa, a0), blanks0);
        const __m128i o1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(pa, a1), _mm_shuffle_epi8(pb, b1)), blanks1);
        const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(pb, b2), blanks2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), o0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), o1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), o2);
    }
    return blocks * 16;
}

bool hasSsse3() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return has;
}
#endif

// At most `room` characters of the octets' "%02X " text; the last octet may be cut.
std::size_t hexText(const uint8_t* data, std::size_t length, char* out, std::size_t room) {
    const std::size_t whole = length < room / 3 ? length : room / 3;
    char* p = out;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (hasSsse3()) {
        i = hexBlocks(data, whole / 16, p);
        p += 3 * i;
    }
#endif
    // Four bytes per store while a fourth byte still lies inside the text.
    for (; i + 1 < whole; ++i, p += 3) std::memcpy(p, &HEX_WORDS.word[data[i]], 4);
    for (; i < whole; ++i, p += 3) {
        const char* d = HEX_TABLE.digits[data[i]];
        p[0] = d[0];
        p[1] = d[1];
        p[2] = ' ';
    }
    if (whole < length) {
        const std::size_t rest = room - 3 * whole;  // 0 to 2 characters of the next octet
        const char* d = HEX_TABLE.digits[data[whole]];
        for (std::size_t k = 0; k < rest; ++k) *p++ = d[k];
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t put(char* out, std::size_t at, std::size_t cap, const char* s, std::size_t n) {
    if (n > cap - at) n = cap - at;
    std::memcpy(out + at, s, n);
    return at + n;
}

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

std::size_t frameLogText(const char* name, const char* tail, const uint8_t* data, std::size_t length, char* out,
                         std::size_t cap) {
    std::size_t n = put(out, 0, cap, "[", 1);
    n = put(out, n, cap, name, std::strlen(name));
    n = put(out, n, cap, tail, std::strlen(tail));
    n += hexText(data, length, out + n, cap - n);
    return put(out, n, cap, "\n", 1);
}

// Payload: the prefix length (two octets, host order), the prefix, the octets.
std::size_t frameLogPayload(const char* name, const char* tail, const uint8_t* data, std::size_t length,
                            std::size_t cap, char* out, std::size_t room) {
    const std::size_t nameLength = std::strlen(name);
    const std::size_t tailLength = std::strlen(tail);
    const std::size_t prefix = 1 + nameLength + tailLength;
    if (prefix > cap) return 0;
    // hexText shows whole octets in (cap - prefix) / 3 characters, then part of one more.
    const std::size_t shown = std::min(length, (cap - prefix) / 3 + 1);
    const std::size_t total = 2 + prefix + shown;
    if (total > room) return 0;
    const uint16_t prefix16 = static_cast<uint16_t>(prefix);
    std::memcpy(out, &prefix16, 2);
    char* p = out + 2;
    *p++ = '[';
    std::memcpy(p, name, nameLength);
    std::memcpy(p + nameLength, tail, tailLength);
    std::memcpy(p + nameLength + tailLength, data, shown);
    return total;
}

std::size_t frameLogTextFromPayload(const char* payload, std::size_t length, char* out, std::size_t cap) {
    uint16_t prefix;
    std::memcpy(&prefix, payload, 2);
    std::size_t n = put(out, 0, cap, payload + 2, prefix);
    n += hexText(reinterpret_cast<const uint8_t*>(payload + 2 + prefix), length - 2 - prefix, out + n, cap - n);
    return put(out, n, cap, "\n", 1);
}

}  // namespace ApciCodec
