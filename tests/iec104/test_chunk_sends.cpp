// The frames that handling one received chunk sends are collected (and the
// S-frames its I-frames owe leave before the frames are handled); on the
// wire they must be the same octets in the same order as if each had been
// sent at its place, and what earlier frames owe must still go out when a
// later frame closes the connection.
#include <gtest/gtest.h>

#include "LinkFixture.h"

namespace {

std::string times(int n, const std::string& hex) {
    std::string out;
    for (int i = 0; i < n; ++i) out += hex + " ";
    return out;
}

const std::string I = "68 04 00 00 00 00";  // I-frame without ASDU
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
};

class ChunkSends : public LinkFixture {};

TEST_F(ChunkSends, SameOctetsInTheSameOrderAsFrameByFrame) {
    const std::vector<ChunkCase> cases = {
        {"an acknowledgement per 8 I-frames", "", times(20, I), S8 + " " + S16, false, 0},
        {"counted on from the previous chunk", times(5, I), times(5, I), S8, false, 0},
        {"a TESTFR answer between them", "", times(9, I) + TESTFR_ACT + " " + times(8, I),
         S8 + " " + TESTFR_CON + " " + S16, false, 0},
        {"owed before a closing frame, nothing after it", "", times(8, I) + TOO_SHORT + " " + times(8, I), S8, true,
         0},
        {"STARTDT con in the middle sees the connection open", "", times(7, I) + STARTDT_CON + " " + I, S8, false, 1},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        A::recvSeq(*h) = 0;
        A::unackedRxCount(*h) = 0;
        A::ackPending(*h) = false;
        A::startDtConfirmed(*h) = false;
        while (!A::txQueue(*h).empty()) A::txQueue(*h).pop();
        A::rxBuffer(*h).clear();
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

}  // namespace
