// Information objects of an accepted ASDU: address, element, optional time
// tag; each decoded object goes straight to the tag table.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <locale>
#include <optional>
#include <ostream>
#include <streambuf>
#include <type_traits>

#include "iec104/AsduTables.h"
#include "iec104/ClientHandler.h"
#include "iec104/Cp56Time2a.h"
#include "iec104/EventBatch.h"
#include "iec104/Cp56TimeBase.h"

namespace {

constexpr std::size_t IOA_OCTETS = 3;

// Normalized values are scaled by this single-precision divisor, not 32768.
constexpr float NORMALIZED_DIVISOR = 32767.7f;

// Binary counter reading, last octet (IEC 60870-5-101, 7.2.6.9).
constexpr uint8_t BCR_CY = 0x20;  // carry: the counter overflowed in this period
constexpr uint8_t BCR_IV = 0x80;  // invalid, at the position of the QDS invalid bit
constexpr uint8_t QDS_OV = 0x01;  // overflow bit of the quality descriptor

// All multi-octet fields are little-endian.
uint32_t readIoa(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}
// The same from four readable octets (an element follows every address):
// one load on a little-endian machine.
uint32_t readIoaFromWord(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word & 0x00FFFFFFu;
#else
    return readIoa(p);
#endif
}
int16_t readInt16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }
uint32_t readUInt32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The standard's scale (<NormalizedScale>32768</NormalizedScale>): -1 to 1 - 2^-15.
constexpr float NORMALIZED_DIVISOR_STANDARD = 32768.0f;

float normalizedValue(int16_t nva, float divisor) { return static_cast<float>(nva) / divisor; }

// One console trace, formatted as the standard output stream formats numbers,
// then written with a single call and flushed, so that the lines of several
// connection threads never interleave inside a line.
class ConsoleLine {
public:
    // Numbers in the classic format whatever global locale the host has set
    // (a stream takes the global locale when it is built).
    ConsoleLine() : os_(&buf_) { os_.imbue(std::locale::classic()); }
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

// Fills value and quality of one element of a process information type
// (IEC 60870-5-101, 7.3.1). The four console traces are part of the
// driver's observable output.
// Inlined into every copy of the object loop below, so that a loop for one
// type keeps only that type's case.
inline __attribute__((always_inline)) void decodeElement(uint8_t typeId, const uint8_t* p, uint32_t ioa,
                                                         IEC104InformationObject& obj, float divisor) {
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
            const float quotient = normalizedValue(nva, divisor);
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
        case 5:
        case 32: {  // VTI + QDS: a 7-bit two's complement step position; bit 7 (transient) is not kept
            const int step = p[0] & 0x3F;
            obj.value = (p[0] & 0x40) != 0 ? step - 0x40 : step;
            obj.quality = p[1];
            break;
        }
        case 7:
        case 33:  // BSI (32 bits) + QDS: the bitstring as an unsigned number
            obj.value = readUInt32(p);
            obj.quality = p[4];
            break;
        case 15:
        case 37: {  // BCR: signed 32-bit counter, then SQ (bits 0-4), CY, CA, IV
            obj.value = static_cast<int32_t>(readUInt32(p));
            const uint8_t flags = p[4];
            // IV stays invalid; a carry (counter overflow) shows as OV. CA and
            // the sequence number describe the reading, not its quality.
            obj.quality = static_cast<uint8_t>((flags & BCR_IV) | ((flags & BCR_CY) != 0 ? QDS_OV : 0));
            break;
        }
        case 20:  // SCD + QDS: the 16 status bits; the 16 change-detection bits are not kept
            obj.value = static_cast<uint16_t>(p[0] | p[1] << 8);
            obj.quality = p[4];
            break;
        case 21:  // NVA without quality descriptor
            obj.value = normalizedValue(readInt16(p), divisor);
            break;
        default:
            break;
    }
}

// The objects of one ASDU, each decoded and handed to `dispatch` in order.
// TYPE is the ASDU's type when the loop is made for one type, ANY_TYPE when
// the type is read at run time.
constexpr int ANY_TYPE = -1;
template <int TYPE, class Dispatch, class Cp56>
void decodeObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length, uint8_t count, bool sq,
                   ElementLayout layout, float divisor, Dispatch dispatch, const Cp56& cp56) {
    const uint8_t type = TYPE == ANY_TYPE ? typeId : static_cast<uint8_t>(TYPE);
    std::size_t pos = 0;
    uint32_t firstIoa = 0;
    if (sq) {
        if (length < IOA_OCTETS) return;
        firstIoa = readIoa(data);
        pos = IOA_OCTETS;
    }
    if (!layout.timeTag && layout.elementOctets != 0) {
        // Fixed-size objects: as many as are announced and complete, counted
        // against the length once, before the loop; an object cut short ends
        // the ASDU, as in the loop below.
        const std::size_t octets = layout.elementOctets;
        // Inlined into both loops: a call per object would cost as much as the object.
        const auto one = [&](uint32_t ioa, const uint8_t* element) __attribute__((always_inline)) {
            IEC104InformationObject obj;
            decodeElement(type, element, ioa, obj, divisor);
            obj.ioa = ioa;
            obj.cot = cot;
            dispatch(obj);
        };
        if (sq) {
            const std::size_t whole = std::min<std::size_t>(count, (length - pos) / octets);
            for (std::size_t i = 0; i < whole; ++i)
                one(firstIoa + static_cast<uint32_t>(i), data + pos + i * octets);  // 32-bit sum, no wrap at 24 bits
        } else {
            const std::size_t stride = IOA_OCTETS + octets;
            const uint8_t* const end = data + std::min<std::size_t>(count, length / stride) * stride;
            for (const uint8_t* p = data; p != end; p += stride) one(readIoaFromWord(p), p + IOA_OCTETS);
        }
        return;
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

        IEC104InformationObject obj;
        decodeElement(type, data + pos, ioa, obj, divisor);
        pos += layout.elementOctets;

        // A missing time tag leaves the object without time (it is then
        // stamped with the time of reception) and makes it the last one: the
        // few octets left are the cut-off tag, not another object.
        bool timeTagMissing = false;
        if (layout.timeTag) {
            if (length - pos >= CP56TIME2A_OCTETS) {
                // A time tag that is not valid is no time at all: the object
                // is stamped with its time of arrival, as without a tag.
                obj.time = cp56(data + pos);
                obj.timeInvalid = !obj.time;
                pos += CP56TIME2A_OCTETS;
            } else {
                timeTagMissing = true;
            }
        }
        obj.ioa = ioa;
        obj.cot = cot;
        dispatch(obj);
        if (timeTagMissing) return;
    }
}

}  // namespace

void ClientHandler::decodeInformationObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length,
                                             uint8_t count, bool sq) {
    decodeInformationObjects(typeId, cot, data, length, count, sq, std::chrono::system_clock::now());
}

void ClientHandler::decodeInformationObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length,
                                             uint8_t count, bool sq, WallTime received) {
    // Confirmations and terminations of commands, interrogations and
    // parameters, and the system and file types, carry no process value: their
    // objects (IOA 0 for an interrogation) never touch a tag.
    if (!carriesProcessData(typeId)) return;
    const ElementLayout layout = elementLayout(typeId);
    // The index and the arrival time in ms are the same for every object of
    // the ASDU: read and converted once. Without a tag manager the objects
    // are still decoded (some types trace them on the console).
    const IoaTable* table = currentIoaTable();
    const int64_t receivedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(received.time_since_epoch()).count();
    const auto cp56 = [this](const uint8_t* p) { return decodeCP56Time2a(p); };
    // `batch`: the ASDU's records for the event stream, or nullptr_t while it
    // is closed (then the loops carry no trace of it).
    // Normalized values: raw / 32767.7 unless the file asks for the standard's raw / 32768.
    const float divisor = info.settings.normalizedScale32768 ? NORMALIZED_DIVISOR_STANDARD : NORMALIZED_DIVISOR;
    const auto decodeAll = [&](auto batch) __attribute__((always_inline)) {
        // Inlined into each object loop: a call per object would cost as much as the store.
        const auto dispatch = [this, table, receivedMs, received,
                               batch](const IEC104InformationObject& obj) __attribute__((always_inline)) {
            TagConfig* const tag = table ? storeObject(*table, obj, receivedMs, received) : nullptr;
            (void)tag;
            (void)batch;  // a nullptr_t while the stream is closed
            if constexpr (std::is_pointer<decltype(batch)>::value) batch->add(obj, tag);
        };
        // The frequent types without time tag get a loop of their own (the same
        // rules, with the element decoding of just that type); the others share one.
        switch (typeId) {
            case 1: return decodeObjects<1>(typeId, cot, data, length, count, sq, layout, divisor, dispatch, cp56);
            case 3: return decodeObjects<3>(typeId, cot, data, length, count, sq, layout, divisor, dispatch, cp56);
            case 9: return decodeObjects<9>(typeId, cot, data, length, count, sq, layout, divisor, dispatch, cp56);
            case 11: return decodeObjects<11>(typeId, cot, data, length, count, sq, layout, divisor, dispatch, cp56);
            case 13: return decodeObjects<13>(typeId, cot, data, length, count, sq, layout, divisor, dispatch, cp56);
            default: return decodeObjects<ANY_TYPE>(typeId, cot, data, length, count, sq, layout, divisor, dispatch, cp56);
        }
    };
    if (g_eventStream.isOpen()) {
        // With the stream open every object is also one record. The batch
        // (3 KiB of words) lives in a frame of its own: while the stream is
        // closed it costs the connection thread's stack nothing (a page per
        // thread otherwise, 4 MiB with 1,000 connections).
        [&]() __attribute__((noinline)) {
            EventBatch events(info.connectionIndex, typeId, cot, layout.timeTag, receivedMs);
            decodeAll(&events);
        }();
        return;
    }
    decodeAll(nullptr);
}

std::optional<std::chrono::system_clock::time_point> ClientHandler::decodeCP56Time2a(const uint8_t* p) {
    if (!cp56Time2aValid(p)) return std::nullopt;
    return cp56Time2aToTimePoint(p, info.settings.timeBase);
}
