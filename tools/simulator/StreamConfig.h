// A numbered stream of spontaneous short floats (type 13, cause 3, SQ clear): object j (from 0)
// goes to IOA ioaFirst + j % ioaCount with the value j + 1, so the last value of every IOA is known.
#pragma once

#include <cstdint>
#include <optional>

struct StreamConfig {
    static constexpr uint64_t MAX_OBJECTS = 1ull << 24;  // values j + 1 stay exact in a float
    static constexpr uint8_t MAX_PER_ASDU = 30;          // 6 + 30 * 8 = 246 ASDU octets

    uint64_t objects = 0;  // 0: no stream
    uint32_t ioaFirst = 1;
    uint32_t ioaCount = 1;
    uint8_t perAsdu = MAX_PER_ASDU;
    double ratePerSecond = 0.0;  // objects per second; 0: as fast as the window (or the socket) allows
    bool honourK = true;         // false: ignore k and write as fast as the socket takes it
    bool recordSendTimes = false;  // keep the time each frame was handed to the socket

    bool enabled() const { return objects > 0; }
    uint32_t ioaOf(uint64_t j) const { return ioaFirst + static_cast<uint32_t>(j % ioaCount); }
    static float valueOf(uint64_t j) { return static_cast<float>(j + 1); }
    // Value the IOA holds once the whole stream has arrived; empty if the stream never reaches it.
    std::optional<float> lastValue(uint32_t ioa) const {
        if (ioaCount == 0 || ioa < ioaFirst || ioa - ioaFirst >= ioaCount) return std::nullopt;
        const uint64_t i = ioa - ioaFirst;
        if (i >= objects) return std::nullopt;
        return valueOf(i + (objects - 1 - i) / ioaCount * ioaCount);
    }
};
