// Reads start small and grow once an outstation fills them; a burst across
// that switch, with APDUs cut at every read boundary, must reach the tags
// whole and in order.
#include <gtest/gtest.h>

#include <cstring>

#include "LinkFixture.h"

namespace {

// I-frame with N(S) ns: M_ME_NC_1, `count` objects (SQ = 0), cause 3, CA 1;
// object i: IOA 1, value base + i, QDS 0. Each object overwrites tag IOA 1.
std::vector<uint8_t> floatFrame(uint16_t ns, int count, float base) {
    std::vector<uint8_t> f = {0x68, 0, static_cast<uint8_t>(ns << 1), static_cast<uint8_t>(ns >> 7), 0, 0,
                              0x0D, static_cast<uint8_t>(count), 0x03, 0x00, 0x01, 0x00};
    for (int i = 0; i < count; ++i) {
        const float v = base + static_cast<float>(i);
        uint8_t raw[4];
        std::memcpy(raw, &v, sizeof raw);
        f.insert(f.end(), {0x01, 0x00, 0x00, raw[0], raw[1], raw[2], raw[3], 0x00});
    }
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return f;
}

class ReceiveChunks : public LinkFixture {};

TEST_F(ReceiveChunks, ABurstAcrossTheGrowingReadsArrivesWhole) {
    // Frames of 6 + 6 + 8n octets with n cycling 1..30: their ends fall at
    // every offset of the read boundaries.
    std::vector<uint8_t> burst;
    const int frames = 200;
    float last = 0;
    for (int k = 0; k < frames; ++k) {
        const int n = k % 30 + 1;
        const std::vector<uint8_t> f = floatFrame(static_cast<uint16_t>(k), n, static_cast<float>(k * 100));
        burst.insert(burst.end(), f.begin(), f.end());
        last = static_cast<float>(k * 100 + n - 1);
    }
    startDataTransfer();
    ASSERT_EQ(send(peer, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    int reads = 0;
    while (A::receiveChunk(*h) && reads < 1000) ++reads;
    EXPECT_GT(reads, 1);
    EXPECT_EQ(A::recvSeq(*h), frames);
    EXPECT_TRUE(A::rxBuffer(*h).empty());
    EXPECT_EQ(tags->getTagByIOA(1)->value.load(), static_cast<double>(last));
    EXPECT_FALSE(closed());
    drainLogQueue();
}

}  // namespace
