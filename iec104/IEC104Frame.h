#pragma once

#include <cstdint>
#include <vector>

// One queued outgoing ASDU (no APCI; the sequence numbers are stamped when it is sent).
struct IEC104Frame {
    std::vector<uint8_t> asdu;
};
