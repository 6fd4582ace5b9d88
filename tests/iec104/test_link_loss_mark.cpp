// A lost link shows in every tag of the connection: each way a connection in
// data transfer is closed adds NT to the qualities and keeps value, time and
// cause; the next object replaces the quality. Closes before data transfer
// and the driver's stop leave the tags alone. Real octets on a socketpair,
// time injected.
#include <gtest/gtest.h>

#include <functional>

#include "LinkFixture.h"

namespace {

constexpr uint8_t NT = 0x40;
const char* const STARTDT_CON = "68 04 0B 00 00 00";
// I-frame N(S) 0: float 42.5 (00 00 2A 42), QDS 10 (blocked), spontaneous, IOA 1
const char* const FLOAT_BLOCKED = "68 12 00 00 00 00  0D 01 03 00 01 00  01 00 00  00 00 2A 42 10";
const char* const GI_CA1 = "64 01 06 00 01 00 00 00 00 14";

struct CloseCase {
    const char* name;
    std::function<void()> close;
};

class LinkLossMark : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        A::running(*h) = true;  // a started connection; its thread is not needed here
        A::onConnected(*h, T0);
    }
    // Data transfer started, and the tag holds the outstation's update.
    void inDataTransfer() {
        A::sendActFrame(*h, 0x07, T0);  // STARTDT act, which the con answers
        feed(STARTDT_CON, T0);
        feed(FLOAT_BLOCKED, T0);
        ASSERT_EQ(tag().quality.load(), 0x10);
        stamped = tag().timestamp.load();
        ASSERT_NE(stamped, 0);
    }
    TagConfig& tag() { return *tags->getTagByIOA(1); }
    void expectTag(uint8_t quality) {
        const TagState s = tag().load();
        EXPECT_EQ(s.value, 42.5);
        EXPECT_EQ(s.quality, quality);
        EXPECT_EQ(s.timestamp, stamped);
        EXPECT_EQ(s.cot, 3);
    }
    int64_t stamped = 0;
};

TEST_F(LinkLossMark, EveryCloseInDataTransferMarksNotTopical) {
    const std::vector<CloseCase> cases = {
        // what the connection loop does when recv reports an orderly close or a reset
        {"peer close or reset", [this] { A::disconnectSocket(*h); }},
        {"t1, interrogation unacknowledged",
         [this] {
             A::sendIFrame(*h, hexBytes(GI_CA1), T0 + s(1));
             A::processTimers(*h, T0 + s(17));
         }},
        {"frame shorter than its header", [this] { feed("68 02 01 00", T0 + s(1)); }},
        {"unknown U-frame", [this] { feed("68 04 03 00 00 00", T0 + s(1)); }},
        {"failed send",
         [this] {
             close(peer);
             peer = -1;
             A::sendSFrame(*h, 1);
         }},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        A::onConnected(*h, T0);
        inDataTransfer();
        c.close();
        ASSERT_TRUE(closed());
        expectTag(0x10 | NT);

        // The next connection's first update replaces the quality.
        connectPair();
        A::onConnected(*h, T0 + s(30));
        A::sendActFrame(*h, 0x07, T0 + s(30));
        feed(STARTDT_CON, T0 + s(30));
        feed("68 12 00 00 00 00  0D 01 14 00 01 00  01 00 00  00 00 2A 42 00", T0 + s(30));
        EXPECT_EQ(tag().quality.load(), 0);
        EXPECT_EQ(tag().cot.load(), 20);
    }
}

TEST_F(LinkLossMark, AFailedAcknowledgementMarksAfterTheRestOfItsChunk) {
    // Nine good floats after the first frame: the S-frame owed after the
    // eighth fails (the peer has gone), and the frames of the same chunk
    // that follow it are still stored; they must not clear the mark.
    inDataTransfer();
    std::string chunk;
    for (uint16_t ns = 1; ns <= 9; ++ns)
        chunk += iFrameHex(ns, 0, std::string("0D 01 03 00 01 00  01 00 00 ") +
                                      (ns == 9 ? "00 00 20 40" : "00 00 80 3F") + " 00") +
                 " ";
    close(peer);
    peer = -1;
    feed(chunk, T0 + s(1));
    ASSERT_TRUE(closed());
    EXPECT_EQ(tag().value.load(), 2.5);
    EXPECT_EQ(tag().quality.load(), NT);
}

TEST_F(LinkLossMark, NoMarkBeforeDataTransferOrOnStop) {
    // Never confirmed: t1 closes the connection on the unanswered STARTDT act.
    tag().storeUpdate(42.5, 3, 1'700'000'000'000, 0x10);
    stamped = 1'700'000'000'000;
    A::sendActFrame(*h, 0x07, T0);
    A::processTimers(*h, T0 + s(16));
    ASSERT_TRUE(closed());
    expectTag(0x10);

    // A stop closes a connection in data transfer without a link loss.
    connectPair();
    A::onConnected(*h, T0);
    inDataTransfer();
    h->stop();
    EXPECT_TRUE(closed());
    expectTag(0x10);
}

}  // namespace
