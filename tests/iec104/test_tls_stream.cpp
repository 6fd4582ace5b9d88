// The byte stream over TLS on a socketpair: records that arrive in pieces,
// and sends the socket cannot take at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TlsPairFixture.h"

namespace {

// A short float for IOA 1 (type 13, one object, cause 3, common address 1).
std::string floatFrameHex(uint16_t ns, const char* valueHex) {
    return iFrameHex(ns, 0, std::string("0D 01 03 00 01 00 01 00 00 ") + valueHex + " 00");
}
const char* const ONE = "00 00 80 3F";
const char* const TWO = "00 00 00 40";

class TlsStream : public TlsPairFixture {
protected:
    double value() { return tags->getTagByIOA(1)->value.load(); }
    // poll would wait (for the next timer) rather than return at once, when
    // asked at the moment the last frame arrived.
    bool pollWaits() { return A::pollTimeoutMs(*h, A::lastRxTime(*h)) > 0; }
};

TEST_F(TlsStream, ARecordInPiecesIsWaitedForInPoll) {
    // Half a record: nothing to read until the rest arrives, so poll waits
    // for it instead of returning at once (a busy loop on one core).
    const std::vector<uint8_t> first = record(floatFrameHex(0, ONE));
    sendToHandler(first, 0, first.size() / 2);
    EXPECT_FALSE(A::receiveChunk(*h));
    EXPECT_TRUE(pollWaits());
    EXPECT_FALSE(A::receiveChunk(*h));
    EXPECT_TRUE(pollWaits());
    sendToHandler(first, first.size() / 2);
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_EQ(value(), 1.0);
    EXPECT_TRUE(pollWaits());

    // A whole record and the start of the next in one write.
    std::vector<uint8_t> both = record(floatFrameHex(1, TWO));
    const std::vector<uint8_t> next = record(floatFrameHex(2, ONE));
    both.insert(both.end(), next.begin(), next.begin() + 10);
    sendToHandler(both);
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_EQ(value(), 2.0);
    EXPECT_TRUE(pollWaits());
    sendToHandler(next, 10);
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_EQ(value(), 1.0);

    // More than one read takes: the rest is read without waiting.
    std::string many;
    for (uint16_t ns = 3; ns < 40; ++ns) many += floatFrameHex(ns, ns == 39 ? TWO : ONE) + " ";
    sendToHandler(record(many));
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_FALSE(pollWaits());
    while (A::receiveChunk(*h)) {
    }
    EXPECT_EQ(value(), 2.0);
    EXPECT_TRUE(pollWaits());
    EXPECT_FALSE(closed());
}

}  // namespace
