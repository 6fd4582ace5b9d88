/*
 * Builds control-direction ASDUs in buffers the caller owns, keeping no state between calls. Each
 * encoder writes the nine-octet header, appends its elements through a moving write pointer, and
 * returns the distance from the start of the buffer as the length. The encoder does not repeat the
 * checks of valueValid, so a value has to pass there first or the narrowing casts lose their
 * meaning.
 */
#include "iec104/CommandAsdu.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "iec104/Cp56Time2a.h"
#include "iec104/Cp56TimeBase.h"

namespace CommandAsdu {

namespace {

// The finite test is for infinity, which equals its own truncation; NaN already fails the
// comparison.
bool isInteger(double v) { return std::isfinite(v) && std::trunc(v) == v; }

// Data unit identifier: type, one object, cause, originator 0, common address.
uint8_t* header(uint8_t* out, uint8_t typeId, uint16_t commonAddress, uint32_t ioa) {
    out[0] = typeId;
    out[1] = 0x01;
    out[2] = COT_ACTIVATION;
    out[3] = 0x00;
    out[4] = static_cast<uint8_t>(commonAddress & 0xFF);
    out[5] = static_cast<uint8_t>(commonAddress >> 8);
    // Three octets, low first; bits 24..31 of the address are dropped. 70000 (0x011170) goes out
    // as 70 11 01.
    out[6] = static_cast<uint8_t>(ioa & 0xFF);
    out[7] = static_cast<uint8_t>(ioa >> 8 & 0xFF);
    out[8] = static_cast<uint8_t>(ioa >> 16 & 0xFF);
    return out + 9;
}

uint8_t* put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
    // Shifting keeps the octet order independent of the host's byte order.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i) & 0xFF);
    return p + 4;
}

}  // namespace

bool valueValid(uint8_t typeId, double v) {
    switch (family(typeId)) {
        case Family::Single:
            return v == 0.0 || v == 1.0;
        case Family::Double:
        case Family::Step:
            return v == 1.0 || v == 2.0;
        case Family::Normalized:
            return v >= -1.0 && v <= 1.0;
        case Family::Scaled:
            return isInteger(v) && v >= -32768.0 && v <= 32767.0;
        case Family::Float:
            // Checked while still a double, because narrowing a value beyond the float range is
            // undefined.
            return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX);
        case Family::Bitstring:
            return isInteger(v) && v >= 0.0 && v <= 4294967295.0;
        case Family::None:
            break;
    }
    return false;
}

std::size_t encode(const Command& c, uint8_t* out) {
    const Family f = family(c.typeId);
    // Returns before the header is written, so the buffer stays untouched.
    if (f == Family::None) return 0;
    uint8_t* p = header(out, c.typeId, c.commonAddress, c.ioa);
    const uint8_t se = c.select ? 0x80 : 0x00;
    switch (f) {
        case Family::Single:  // SCO: SCS bit 0, QU bits 2..6, S/E bit 7
            *p++ = static_cast<uint8_t>(se | (c.qualifier & 0x1F) << 2 | (c.value == 1.0 ? 1 : 0));
            break;
        // Select, qualifier 1 and value 2 give 0x80 | 0x04 | 0x02 = 0x86.
        case Family::Double:  // DCO / RCO: DCS or RCS bits 0..1
        case Family::Step:
            *p++ = static_cast<uint8_t>(se | (c.qualifier & 0x1F) << 2 | (c.value == 2.0 ? 2 : 1));
            break;
        case Family::Normalized: {
            // NVA: value x 2^15, +1 is the largest step below it.
            const double scaled = std::round(c.value * 32768.0);
            // +1 scales to 32768, which int16_t cannot hold; -1 gives -32768 and fits, so only the
            // top is clamped.
            const double clamped = scaled > 32767.0 ? 32767.0 : scaled;
            p = put16(p, static_cast<uint16_t>(static_cast<int16_t>(clamped)));
            *p++ = static_cast<uint8_t>(se | (c.qualifier & 0x7F));
            break;
        }
        case Family::Scaled:
            // The signed step keeps two's complement: -2 becomes 0xFFFE, sent as FE FF.
            p = put16(p, static_cast<uint16_t>(static_cast<int16_t>(c.value)));
            *p++ = static_cast<uint8_t>(se | (c.qualifier & 0x7F));
            break;
        case Family::Float: {
            const float v = static_cast<float>(c.value);
            uint32_t bits;
            // Copies the bit pattern without breaking aliasing rules; 1.0 is 0x3F800000, sent as
            // 00 00 80 3F.
            std::memcpy(&bits, &v, sizeof bits);
            p = put32(p, bits);
            *p++ = static_cast<uint8_t>(se | (c.qualifier & 0x7F));
            break;
        }
        case Family::Bitstring:  // BSI, no qualifier
            p = put32(p, static_cast<uint32_t>(c.value));
            break;
        case Family::None:
            return 0;
    }
    // The tag comes last, after any qualifier. A tagged float fills the buffer exactly: 9 + 4 + 1
    // + 7 = 21 octets.
    if (hasTimeTag(c.typeId)) {
        timePointToCp56Time2a(c.time, c.timeBase, p);
        p += 7;
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t encodeClockSync(uint16_t commonAddress, std::chrono::system_clock::time_point now, uint8_t* out,
                            TimeBase base) {
    uint8_t* p = header(out, C_CS_NA_1, commonAddress, 0);
    timePointToCp56Time2a(now, base, p);
    // The pointer still stands at the time tag, hence the 7: 16 octets in all.
    return static_cast<std::size_t>(p + 7 - out);
}

std::size_t encodeCounterInterrogation(uint16_t commonAddress, uint8_t qcc, uint8_t* out) {
    uint8_t* p = header(out, C_CI_NA_1, commonAddress, 0);
    *p++ = qcc;
    return static_cast<std::size_t>(p - out);
}

}  // namespace CommandAsdu
