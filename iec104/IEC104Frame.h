#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "iec104/ApciCodec.h"

// One queued outgoing ASDU (no APCI; the sequence numbers are stamped when it
// is sent). The octets are held inside the frame: queuing one allocates
// nothing, whichever thread queues it.
struct IEC104Frame {
    IEC104Frame() = default;
    IEC104Frame(const uint8_t* data, std::size_t size) { assign(data, size); }

    // An ASDU longer than an APDU can carry keeps its length but not its
    // octets: sending it is refused with the length named.
    void assign(const uint8_t* data, std::size_t size) {
        length = size;
        std::memcpy(octets.data(), data, std::min(size, octets.size()));
    }
    const uint8_t* data() const { return octets.data(); }
    uint8_t* data() { return octets.data(); }
    std::size_t size() const { return length; }
    bool fits() const { return length <= octets.size(); }
    // Sets the length of octets written through data().
    void resize(std::size_t size) { length = std::min(size, octets.size()); }

private:
    std::array<uint8_t, ApciCodec::MAX_ASDU_LENGTH> octets{};
    std::size_t length = 0;
};
