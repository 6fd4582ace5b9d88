// One APDU as the master sent it (or, after a framing error, the octets that broke the framing).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

struct ReceivedApdu {
    std::chrono::steady_clock::time_point at;
    std::vector<uint8_t> octets;
};
