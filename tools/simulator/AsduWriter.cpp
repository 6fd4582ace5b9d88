/*
 * Lays out points as the octets of an ASDU. The constructor and take() both go through reset(),
 * which writes a six-octet header with an object count of zero. add() then appends address,
 * element and any time tag and rewrites the count octet, so the buffer is a complete ASDU after
 * each successful call. The static writeHeader and writeElement use no member state, which lets
 * NumberedStream fill its own buffers with them.
 */
#include "AsduWriter.h"

#include "Apci.h"
#include "InfoType.h"

#include <cmath>
#include <cstring>

namespace {

int16_t clamp16(double v) {
    // Both bounds are tested before rounding, so the result fits 16 bits: 32766.6 still passes and
    // rounds to 32767.
    if (!(v > -32768.0)) return -32768;  // also NaN
    if (v >= 32767.0) return 32767;
    return static_cast<int16_t>(std::lround(v));
}

void put16(uint8_t* p, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

AsduWriter::AsduWriter(uint8_t type, uint8_t cot, uint16_t commonAddress) : type_(type), cot_(cot), ca_(commonAddress) {
    reset();
}

void AsduWriter::reset() {
    bytes_.clear();
    bytes_.reserve(Apci::MAX_ASDU);
    bytes_.resize(6);
    writeHeader(bytes_.data(), type_, 0, cot_, 0, ca_);
    count_ = 0;
}

bool AsduWriter::add(uint32_t ioa, double value, uint8_t quality, const uint8_t* cp56) {
    const std::size_t size = 3 + InfoType::elementSize(type_);
    // Tested before the buffer grows, so a refusal changes nothing. The count has seven bits in
    // its octet. A type 13 object takes 3 + 5 = 8 octets, so (249 - 6) / 8 gives 30 objects.
    if (count_ == 127 || bytes_.size() + size > Apci::MAX_ASDU) return false;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + size);
    uint8_t* p = bytes_.data() + at;
    writeIoa(p, ioa);
    const std::size_t n = writeElement(p + 3, type_, value, quality);
    if (InfoType::hasTime(type_)) {
        if (cp56)
            std::memcpy(p + 3 + n, cp56, 7);
        else
            std::memset(p + 3 + n, 0, 7);
    }
    bytes_[1] = static_cast<uint8_t>(++count_);
    return true;
}

std::vector<uint8_t> AsduWriter::take() {
    std::vector<uint8_t> out;
    // The swap must come before reset(), which clears bytes_ and would otherwise lose the finished
    // ASDU.
    out.swap(bytes_);
    reset();
    return out;
}

void AsduWriter::writeHeader(uint8_t* p, uint8_t type, uint8_t vsq, uint8_t cot, uint8_t originator, uint16_t ca) {
    p[0] = type;
    p[1] = vsq;
    p[2] = cot;
    p[3] = originator;
    p[4] = static_cast<uint8_t>(ca);
    p[5] = static_cast<uint8_t>(ca >> 8);
}

std::size_t AsduWriter::writeElement(uint8_t* p, uint8_t type, double value, uint8_t quality) {
    switch (InfoType::withoutTime(type)) {
        case 1:  // SIQ: SPI in bit 0
            p[0] = static_cast<uint8_t>((value != 0.0 ? 1 : 0) | (quality & 0xFE));
            return 1;
        case 3:  // DIQ: DPI in bits 0-1
            p[0] = static_cast<uint8_t>((static_cast<unsigned>(clamp16(value)) & 0x03) | (quality & 0xFC));
            return 1;
        case 9:  // NVA: value * 2^15, two's complement
            // 0.5 becomes 16384, sent as 00 40; 1.0 becomes 32768 and is clamped to 32767, the
            // largest value the field holds.
            put16(p, clamp16(value * 32768.0));
            p[2] = quality;
            return 3;
        case 11:  // SVA
            put16(p, clamp16(value));
            p[2] = quality;
            return 3;
        case 13: {  // IEEE 754 single, low octet first
            const float f = static_cast<float>(value);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            p[0] = static_cast<uint8_t>(bits);
            p[1] = static_cast<uint8_t>(bits >> 8);
            p[2] = static_cast<uint8_t>(bits >> 16);
            p[3] = static_cast<uint8_t>(bits >> 24);
            p[4] = quality;
            return 5;
        }
        case 15: {  // BCR: 32-bit counter, then sequence number and IV/CA/CY (the quality octet)
            const double c = std::trunc(value);
            // Clamped before the cast, because converting an out-of-range double to an integer is
            // undefined.
            const int32_t v = c >= 2147483647.0 ? 2147483647 : c <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(c);
            const auto u = static_cast<uint32_t>(v);
            p[0] = static_cast<uint8_t>(u);
            p[1] = static_cast<uint8_t>(u >> 8);
            p[2] = static_cast<uint8_t>(u >> 16);
            p[3] = static_cast<uint8_t>(u >> 24);
            p[4] = quality;
            return 5;
        }
        default:
            return 0;
    }
}
