// Reads start small and grow once an outstation fills them; a burst across
// that switch, with APDUs cut at every read boundary, must reach the tags
// whole and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "LinkFixture.h"

// Heap allocations counted while `countAllocations` is set (this program's own operator new).
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

TEST_F(ReceiveChunks, LargeReadsOnlyWhileDataFlows) {
    startDataTransfer();
    // Frames of 6 + 6 + 8 * 30 = 252 octets; three of them fill the small buffer.
    auto sendFrames = [&](int first, int count) {
        std::vector<uint8_t> out;
        for (int k = first; k < first + count; ++k) {
            const std::vector<uint8_t> f = floatFrame(static_cast<uint16_t>(k), 30, static_cast<float>(k * 100));
            out.insert(out.end(), f.begin(), f.end());
        }
        ASSERT_EQ(send(peer, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    };
    auto drain = [&] {
        int reads = 0;
        while (A::receiveChunk(*h) && reads < 1000) ++reads;
    };
    const std::vector<uint8_t> one = floatFrame(0, 1, 7.0f);
    ASSERT_EQ(send(peer, one.data(), one.size(), 0), static_cast<ssize_t>(one.size()));
    drain();
    EXPECT_FALSE(A::rxLarge(*h)) << "a quiet outstation reads into the small buffer";

    sendFrames(1, 40);
    drain();
    EXPECT_TRUE(A::rxLarge(*h)) << "a read that filled the small buffer switches to the large one";

    // Quiet for less than the idle time: still large. A small read after
    // the idle time gives it back, with half an APDU left over across the switch.
    sendFrames(41, 1);
    drain();
    EXPECT_TRUE(A::rxLarge(*h));
    A::rxLastLargeRead(*h) -= std::chrono::seconds(3);
    const std::vector<uint8_t> split = floatFrame(42, 30, 4200.0f);
    ASSERT_EQ(send(peer, split.data(), 100, 0), 100);
    drain();
    EXPECT_FALSE(A::rxLarge(*h)) << "idle: the large buffer goes back to the kernel";
    ASSERT_EQ(send(peer, split.data() + 100, split.size() - 100, 0), static_cast<ssize_t>(split.size() - 100));
    drain();
    EXPECT_EQ(A::recvSeq(*h), 43);
    EXPECT_TRUE(A::rxBuffer(*h).empty());
    EXPECT_EQ(tags->getTagByIOA(1)->value.load(), 4229.0);
    drainLogQueue();
}

TEST_F(ReceiveChunks, ReceivingAllocatesNothingFromTheHeap) {
    // A connection thread that mallocs gets an arena of its own: a thousand
    // quiet connections would keep a hundred of them. Small reads, the switch
    // to large ones and their release allocate nothing through operator new.
    std::vector<uint8_t> burst;
    for (int k = 0; k < 40; ++k) {
        const std::vector<uint8_t> f = floatFrame(static_cast<uint16_t>(k + 1), 30, static_cast<float>(k));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    const std::vector<uint8_t> one = floatFrame(0, 1, 7.0f);
    const std::vector<uint8_t> late = floatFrame(41, 1, 8.0f);
    startDataTransfer();
    allocations.store(0);
    countAllocations.store(true);
    send(peer, one.data(), one.size(), 0);
    while (A::receiveChunk(*h)) {
    }
    send(peer, burst.data(), burst.size(), 0);
    while (A::receiveChunk(*h)) {
    }
    A::rxLastLargeRead(*h) -= std::chrono::seconds(3);
    send(peer, late.data(), late.size(), 0);
    while (A::receiveChunk(*h)) {
    }
    countAllocations.store(false);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(A::recvSeq(*h), 42);
    EXPECT_FALSE(A::rxLarge(*h));
    drainLogQueue();
}

}  // namespace
