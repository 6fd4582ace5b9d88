// Information objects of an accepted ASDU: address, element, optional time
// tag; each decoded object goes straight to the tag table.
#include <cstring>
#include <iostream>
#include <ostream>
#include <streambuf>

#include "iec104/AsduTables.h"
#include "iec104/ClientHandler.h"
#include "iec104/Cp56Time2a.h"

namespace {

constexpr std::size_t IOA_OCTETS = 3;

// Normalized values are scaled by this single-precision divisor, not 32768.
constexpr float NORMALIZED_DIVISOR = 32767.7f;

// All multi-octet fields are little-endian.
uint32_t readIoa(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}
int16_t readInt16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }
uint32_t readUInt32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

float normalizedValue(int16_t nva) { return static_cast<float>(nva) / NORMALIZED_DIVISOR; }

// One console trace, formatted as the standard output stream formats numbers,
// then written with a single call and flushed, so that the lines of several
// connection threads never interleave inside a line.
class ConsoleLine {
public:
    ConsoleLine() : os_(&buf_) {}
    ConsoleLine(const ConsoleLine&) = delete;
    ConsoleLine& operator=(const ConsoleLine&) = delete;
    ~ConsoleLine() {
        os_ << '\n';
        std::cout.write(buf_.begin(), static_cast<std::streamsize>(buf_.length()));
        std::cout.flush();
    }
    template <typename T>
    ConsoleLine& operator<<(const T& v) {
        os_ << v;
        return *this;
    }

private:
    // A fixed buffer: the traces are far shorter; anything beyond it is cut.
    class LineBuffer : public std::streambuf {
    public:
        LineBuffer() { setp(text_, text_ + sizeof text_ - 1); }
        const char* begin() const { return pbase(); }
        std::size_t length() const { return static_cast<std::size_t>(pptr() - pbase()); }

    private:
        char text_[256];
    };
    LineBuffer buf_;
    std::ostream os_;
};

// Fills value and quality of one element of a decoded type; other types
// leave the object at value 0.0, quality 0. The four console traces are
// part of the driver's observable output.
void decodeElement(uint8_t typeId, const uint8_t* p, uint32_t ioa, IEC104InformationObject& obj) {
    switch (typeId) {
        case 1:
        case 30:  // SIQ: bit 0 SPI, the rest quality
            obj.value = p[0] & 0x01;
            obj.quality = p[0] & 0xFE;
            break;
        case 3:
        case 31:  // DIQ: bits 0-1 DPI, the rest quality
            obj.value = p[0] & 0x03;
            obj.quality = p[0] & 0xFC;
            if (typeId == 31) {
                ConsoleLine() << "Double Point with Time Type 31 Value tagTagvalue - " << obj.value << " IOA - " << ioa;
            }
            break;
        case 9:
        case 34: {  // NVA + QDS
            const int16_t nva = readInt16(p);
            const float quotient = normalizedValue(nva);
            obj.value = quotient;
            obj.quality = p[2];
            if (typeId == 34) ConsoleLine() << nva << "nav" << quotient << "tagTagvalue" << obj.value;
            break;
        }
        case 11:
        case 35: {  // SVA + QDS
            const int16_t sva = readInt16(p);
            obj.value = sva;
            obj.quality = p[2];
            if (typeId == 35) ConsoleLine() << "Scale Value" << sva << "tagTagvalue" << obj.value;
            break;
        }
        case 13:
        case 36: {  // IEEE 754 single + QDS
            const uint32_t bits = readUInt32(p);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            obj.value = f;
            obj.quality = p[4];
            if (typeId == 36) {
                ConsoleLine() << "Float with Time Type 36 Value raw : " << bits << " tagTagvalue - " << obj.value
                              << " IOA - " << ioa;
            }
            break;
        }
        default:
            break;
    }
}

// Of the time-tagged types, only the decoded ones carry their time into the object.
bool decodesTime(uint8_t typeId) { return typeId == 30 || typeId == 31 || typeId == 34 || typeId == 35 || typeId == 36; }

}  // namespace

void ClientHandler::decodeInformationObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length,
                                             uint8_t count, bool sq) {
    decodeInformationObjects(typeId, cot, data, length, count, sq, std::chrono::system_clock::now());
}

void ClientHandler::decodeInformationObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length,
                                             uint8_t count, bool sq, WallTime received) {
    // Without a fixed object size the position of the next object is unknown.
    const ElementLayout layout = elementLayout(typeId);
    if (!layout.known) return;

    std::size_t pos = 0;
    uint32_t firstIoa = 0;
    if (sq) {
        if (length < IOA_OCTETS) return;
        firstIoa = readIoa(data);
        pos = IOA_OCTETS;
    }
    for (unsigned i = 0; i < count; ++i) {
        uint32_t ioa;
        if (sq) {
            ioa = firstIoa + i;  // 32-bit sum, no wrap at 24 bits
        } else {
            if (length - pos < IOA_OCTETS) return;
            ioa = readIoa(data + pos);
            pos += IOA_OCTETS;
        }
        // An element cut short ends the ASDU, like a missing address.
        if (length - pos < layout.elementOctets) return;

        // Types that are not decoded are still stepped over by their element
        // size, so the next address is read where it is, not from element octets.
        IEC104InformationObject obj;
        decodeElement(typeId, data + pos, ioa, obj);
        pos += layout.elementOctets;

        // A missing time tag leaves the object without time (it is then
        // stamped with the time of reception) and makes it the last one: the
        // few octets left are the cut-off tag, not another object.
        bool timeTagMissing = false;
        if (layout.timeTag) {
            if (length - pos >= CP56TIME2A_OCTETS) {
                if (decodesTime(typeId)) obj.time = decodeCP56Time2a(data + pos);
                pos += CP56TIME2A_OCTETS;
            } else {
                timeTagMissing = true;
            }
        }
        obj.ioa = ioa;
        obj.cot = cot;
        dispatchToTagManager(obj, received);
        if (timeTagMissing) return;
    }
}

std::chrono::system_clock::time_point ClientHandler::decodeCP56Time2a(const uint8_t* p) {
    return cp56Time2aToTimePoint(p);
}
