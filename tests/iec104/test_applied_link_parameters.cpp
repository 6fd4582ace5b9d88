// The file's window and timers applied (<WindowParameters Apply="1">,
// <Timers Apply="1">), the originator address and group interrogations, on
// a socketpair with the time passed in: what goes out, when, and when the
// connection is closed.
#include <gtest/gtest.h>

#include <functional>

#include "LinkFixture.h"

namespace {

const char* const GI_CA1 = "64 01 06 00 01 00 00 00 00 14";

class AppliedLink : public LinkFixture {
protected:
    // The connection again, with `settings` and the file's k, w, t0..t3.
    void rebuild(const FieldSettings& settings, std::vector<uint8_t> values) {
        h.reset();
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.port = 2404;
        info.tagManager = tags;
        info.giInterval = 60;
        info.slaveAddress = 1;
        info.settings = settings;
        info.k = values[0];
        info.w = values[1];
        info.t0 = values[2];
        info.t1 = values[3];
        info.t2 = values[4];
        info.t3 = values[5];
        h = std::make_unique<ClientHandler>(std::move(info));
        connectPair();
        A::lastRxTime(*h) = T0;
        A::lastGiTime(*h) = T0;
        drainLogQueue();
    }
    static FieldSettings applied() {
        FieldSettings s;
        s.applyWindow = true;
        s.applyTimers = true;
        return s;
    }
};

// Each applied timer is quiet up to its boundary and acts just past it.
TEST_F(AppliedLink, EachAppliedTimerFiresOnlyPastItsOwnBoundary) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const struct {
        const char* name;
        std::function<void(ClientHandler&, SteadyTime)> setup;
        milliseconds quietAt, firesAt;
        bool closes;
        std::string wire;
        std::string line;
        uint8_t t3 = 20;
    } cases[] = {
        {"t1 = 3 s, I-frame",
         [](ClientHandler& h, SteadyTime t0) { A::sendIFrame(h, hexBytes(GI_CA1), t0); },
         seconds(3), seconds(3) + milliseconds(1), true, "", "T1 expired"},
        {"t1 = 3 s, act frame", [](ClientHandler& h, SteadyTime t0) { A::sendActFrame(h, 0x43, t0); }, seconds(3),
         seconds(3) + milliseconds(1), true, "", "T1 expired"},
        {"t2 = 1 s",
         [](ClientHandler& h, SteadyTime t0) {
             A::ackPending(h) = true;
             A::t2Start(h) = t0;
             A::recvSeq(h) = 5;
         },
         seconds(1), seconds(1) + milliseconds(1), false, "68 04 01 00 0A 00", "T2 expired"},
        {"t3 = 2 s", [](ClientHandler&, SteadyTime) {}, seconds(2), seconds(2) + milliseconds(1), false,
         "68 04 43 00 00 00", "T3 expired", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild(applied(), {12, 8, 30, 3, 1, c.t3});
        c.setup(*h, T0);
        sent();
        drainLogQueue();
        A::processTimers(*h, T0 + c.quietAt);
        EXPECT_FALSE(closed());
        EXPECT_EQ(sent(), "");
        A::processTimers(*h, T0 + c.firesAt);
        EXPECT_EQ(closed(), c.closes);
        if (!c.closes) {
            EXPECT_EQ(sent(), toHex(hexBytes(c.wire)));
        }
        EXPECT_EQ(countContaining(drainLogQueue(), c.line), 1);
    }
}

// k frames go out and the rest wait; an acknowledgement opens the window by
// what it covers. k = 40 uses the larger table of send times: t1 runs from
// the oldest frame still unacknowledged.
TEST_F(AppliedLink, KFramesGoOutAndTheRestWaitForAnAcknowledgement) {
    for (const uint8_t k : {3, 40}) {
        SCOPED_TRACE(static_cast<int>(k));
        rebuild(applied(), {k, 1, 30, 15, 10, 20});
        startDataTransfer();
        for (int i = 0; i < k + 2; ++i) A::queueASDU(*h, IEC104Frame(hexBytes(GI_CA1).data(), 10));
        A::sendQueuedFrames(*h, T0);
        EXPECT_EQ(A::sendSeq(*h), k);
        EXPECT_EQ(A::txQueue(*h).size(), 2u);
        // N(R) = 1 acknowledges the first frame, sent at T0; the second goes out at T0 + 5 s.
        feed("68 04 01 00 02 00", T0 + s(5));
        A::sendQueuedFrames(*h, T0 + s(5));
        EXPECT_EQ(A::sendSeq(*h), k + 1);
        EXPECT_EQ(A::iFrameSentAt(*h), T0) << "the frames 1 .. k-1 went out at T0 too";
        // Acknowledging all but the one sent at T0 + 5 s moves t1 to it.
        feed("68 04 01 00 " + toHex({static_cast<uint8_t>(k << 1), static_cast<uint8_t>(k >> 7)}), T0 + s(6));
        EXPECT_EQ(A::iFrameSentAt(*h), T0 + s(5));
        A::processTimers(*h, T0 + s(20));
        EXPECT_FALSE(closed());
        A::processTimers(*h, T0 + s(20) + ms(1));
        EXPECT_TRUE(closed());
    }
}

// w = 2: every second received I-frame is acknowledged at once.
TEST_F(AppliedLink, WReceivedFramesAreAcknowledgedAtOnce) {
    rebuild(applied(), {12, 2, 30, 15, 10, 20});
    startDataTransfer();
    sent();
    feed(iFramesHex(0, 5), T0);
    EXPECT_EQ(sent(), "68 04 01 00 04 00 68 04 01 00 08 00");
}

// The originator address goes into every ASDU sent; group interrogations go
// out with the station interrogation and then at their own intervals.
TEST_F(AppliedLink, OriginatorAddressAndGroupInterrogationOnTheWire) {
    FieldSettings settings;
    settings.originatorAddress = 0x2A;
    settings.groupInterrogations = {{1, 0}, {16, 7}};
    rebuild(settings, {12, 8, 30, 15, 10, 20});
    A::startDtSent(*h) = true;
    A::sendActFrame(*h, 0x07, T0);
    sent();
    feed("68 04 0B 00 00 00", T0);  // STARTDT con
    A::sendQueuedFrames(*h, T0);
    EXPECT_EQ(sent(), iFrameHex(0, 0, "64 01 06 2A 01 00 00 00 00 14") + " " +
                          iFrameHex(1, 0, "64 01 06 2A 01 00 00 00 00 15") + " " +
                          iFrameHex(2, 0, "64 01 06 2A 01 00 00 00 00 24"));
    feed("68 04 01 00 06 00", T0 + s(1));  // all three acknowledged
    A::processTimers(*h, T0 + s(7) - ms(1));
    EXPECT_EQ(A::txQueue(*h).size(), 0u);
    A::processTimers(*h, T0 + s(7));
    A::sendQueuedFrames(*h, T0 + s(7));
    EXPECT_EQ(sent(), iFrameHex(3, 0, "64 01 06 2A 01 00 00 00 00 24"));
    EXPECT_EQ(countContaining(drainLogQueue(), "[RTU1] Group 16 interrogation"), 2);
}

}  // namespace
