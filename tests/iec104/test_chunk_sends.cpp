// The frames that handling one received chunk sends are collected (and the
// S-frames its I-frames owe leave before the frames are handled); on the
// wire they must be the same octets in the same order as if each had been
// sent at its place, and what earlier frames owe must still go out when a
// later frame closes the connection.
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "iec104/ApciCodec.h"
#include "tags/TagManager.h"

namespace {

const std::string S8 = "68 04 01 00 10 00", S16 = "68 04 01 00 20 00";
const std::string TESTFR_ACT = "68 04 43 00 00 00", TESTFR_CON = "68 04 83 00 00 00";
const std::string STARTDT_CON = "68 04 0B 00 00 00";
const std::string TOO_SHORT = "68 01 00";

struct ChunkCase {
    const char* name;
    std::string before;  // an earlier chunk, which sends nothing
    std::string chunk;
    std::string wire;
    bool closed;
    std::size_t queued;  // interrogations queued by the chunk
    bool started = true;  // data transfer started (else our STARTDT act awaits its confirmation)
};

class ChunkSends : public LinkFixture {};

TEST_F(ChunkSends, SameOctetsInTheSameOrderAsFrameByFrame) {
    const std::vector<ChunkCase> cases = {
        {"an acknowledgement per 8 I-frames", "", iFramesHex(0, 20), S8 + " " + S16, false, 0},
        {"counted on from the previous chunk", iFramesHex(0, 5), iFramesHex(5, 5), S8, false, 0},
        {"a TESTFR answer between them", "", iFramesHex(0, 9) + TESTFR_ACT + " " + iFramesHex(9, 8),
         S8 + " " + TESTFR_CON + " " + S16, false, 0},
        {"owed before a closing frame, nothing after it", "", iFramesHex(0, 8) + TOO_SHORT + " " + iFramesHex(8, 8),
         S8, true, 0},
        {"I-frames after the STARTDT con of the same chunk", "", STARTDT_CON + " " + iFramesHex(0, 8), S8, false, 1,
         false},
        // Nothing is acknowledged ahead that the handling then refuses.
        {"a repeated N(S) after eight good frames", "", iFramesHex(0, 8) + iFramesHex(7, 1) + iFramesHex(8, 8), S8,
         true, 0},
        {"a gap in N(S) before the eighth frame", "", iFramesHex(0, 7) + iFramesHex(8, 8), "", true, 0},
        {"an N(R) for a frame never sent before the eighth", "", iFramesHex(0, 7) + iFramesHex(7, 1, 1), "", true, 0},
        {"an S-frame with a bad N(R) before the eighth", "", iFramesHex(0, 7) + "68 04 01 00 02 00 " + iFramesHex(7, 1),
         "", true, 0},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        A::onConnected(*h, T0);
        while (!A::txQueue(*h).empty()) A::txQueue(*h).pop();
        if (c.started)
            startDataTransfer();
        else
            A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0);
        sent();
        if (!c.before.empty()) {
            feed(c.before, T0);
            ASSERT_EQ(sent(), "");
        }
        feed(c.chunk, T0);
        EXPECT_EQ(sent(), toHex(hexBytes(c.wire)));
        EXPECT_EQ(closed(), c.closed);
        EXPECT_EQ(A::txQueue(*h).size(), c.queued);
        drainLogQueue();
    }
}

// A short float for IOA 1 (type 13, one object, cause 3, common address 1).
std::string floatFrameHex(uint16_t ns, const char* valueHex) {
    return iFrameHex(ns, 0, std::string("0D 01 03 00 01 00 01 00 00 ") + valueHex + " 00");
}
const char* const ONE = "00 00 80 3F";
const char* const TWO_AND_A_HALF = "00 00 20 40";

TEST_F(ChunkSends, OneFramePerReadStillAcknowledgedEveryEighthFrame) {
    // The low-rate case: each read holds one frame, whose value is in its
    // tag when the read is done, and only every eighth read sends.
    startDataTransfer();
    TagConfig* tag = tags->getTagByIOA(1).get();
    for (uint16_t ns = 0; ns < 17; ++ns) {
        SCOPED_TRACE(ns);
        tag->value.store(0.0);
        feed(floatFrameHex(ns, ns % 2 ? ONE : TWO_AND_A_HALF), T0);
        EXPECT_EQ(tag->value.load(), ns % 2 ? 1.0 : 2.5);
        EXPECT_EQ(sent(), ns == 7 ? S8 : ns == 15 ? S16 : "");
    }
    EXPECT_FALSE(closed());
    drainLogQueue();
}

TEST_F(ChunkSends, FramesReadBeforeAFailedAcknowledgementAreStillStored) {
    startDataTransfer();
    std::string chunk;
    for (uint16_t ns = 0; ns < 9; ++ns) chunk += floatFrameHex(ns, ns == 8 ? TWO_AND_A_HALF : ONE) + " ";
    // The S-frame for the eighth frame cannot be sent: the peer has gone.
    close(peer);
    peer = -1;
    feed(chunk, T0);
    EXPECT_TRUE(closed());
    EXPECT_EQ(tags->getTagByIOA(1)->value.load(), 2.5);
    drainLogQueue();
}

}  // namespace
