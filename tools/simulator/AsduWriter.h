// Builds one monitoring ASDU, object by object, within the 249-octet limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class AsduWriter {
public:
    // type: an InfoType type; objects are written with SQ clear (each with its own address).
    AsduWriter(uint8_t type, uint8_t cot, uint16_t commonAddress);

    // Appends one object. cp56 (7 octets) is used by the time-tagged types and may be null for the others.
    // False, and nothing appended, when the object would not fit (249 octets or 127 objects).
    bool add(uint32_t ioa, double value, uint8_t quality, const uint8_t* cp56);

    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The ASDU so far; the writer is left empty and ready for the next ASDU of the same kind.
    std::vector<uint8_t> take();

    // Data unit identifier: type, VSQ, cause (with P/N and T), originator, common address low first.
    static void writeHeader(uint8_t* p, uint8_t type, uint8_t vsq, uint8_t cot, uint8_t originator, uint16_t ca);
    // Value and quality octets of one element (no address, no time); returns the octets written.
    static std::size_t writeElement(uint8_t* p, uint8_t type, double value, uint8_t quality);
    static void writeIoa(uint8_t* p, uint32_t ioa) {
        p[0] = static_cast<uint8_t>(ioa);
        p[1] = static_cast<uint8_t>(ioa >> 8);
        p[2] = static_cast<uint8_t>(ioa >> 16);
    }

private:
    void reset();

    uint8_t type_;
    uint8_t cot_;
    uint16_t ca_;
    std::size_t count_ = 0;
    std::vector<uint8_t> bytes_;
};
