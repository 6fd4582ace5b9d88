// t1, t2, t3 and the general interrogation, driven by injected time on a
// socketpair: what goes out on the wire, what is queued, when the
// connection is closed.
#include <gtest/gtest.h>

#include <functional>

#include "LinkFixture.h"

namespace {

const char* const GI_CA1 = "64 01 06 00 01 00 00 00 00 14";

class Timers : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // A quiet, just-established connection at T0.
        A::lastRxTime(*h) = T0;
        A::lastGiTime(*h) = T0;
    }
    std::size_t queued() { return A::txQueue(*h).size(); }
};

struct TimerCase {
    const char* name;
    std::function<void(ClientHandler&, ClientHandler::SteadyTime t0)> setup;
    std::chrono::milliseconds quietAt;  // nothing happens at this offset from T0 ...
    std::chrono::milliseconds firesAt;  // ... and this happens here
    std::string wire;
    bool closes;
    std::size_t queuedGi;
    std::string logLine;
};

TEST_F(Timers, EachTimerFiresOnlyPastItsBoundary) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const std::vector<TimerCase> cases = {
        {"t1, unacknowledged I-frame",
         [](ClientHandler& h, auto t0) {
             A::iFramePending(h) = true;
             A::iFrameSentAt(h) = t0;
         },
         seconds(15), seconds(15) + milliseconds(1), "", true, 0,
         "ERROR [RTU1] T1 expired , No ack disconnecting due to pending ack of I frmae 1 and U frame 0"},
        {"t1, unconfirmed act frame",
         [](ClientHandler& h, auto t0) {
             A::uFramePending(h) = true;
             A::uFrameSentAt(h) = t0;
         },
         seconds(15), seconds(15) + milliseconds(1), "", true, 0,
         "ERROR [RTU1] T1 expired , No ack disconnecting due to pending ack of I frmae 0 and U frame 1"},
        {"t1 from the oldest I-frame, not the latest",
         [](ClientHandler& h, auto t0) {
             A::sendIFrame(h, hexBytes(GI_CA1), t0);
             A::sendIFrame(h, hexBytes(GI_CA1), t0 + seconds(10));
         },
         seconds(15), seconds(15) + milliseconds(1), "", true, 0, "ERROR [RTU1] T1 expired"},
        {"t1 from the first act frame, not a repeated one",
         [](ClientHandler& h, auto t0) {
             A::sendActFrame(h, 0x43, t0);
             A::sendActFrame(h, 0x43, t0 + seconds(10));
         },
         seconds(15), seconds(15) + milliseconds(1), "", true, 0, "ERROR [RTU1] T1 expired"},
        {"t2 acknowledges with V(R)",
         [](ClientHandler& h, auto t0) {
             A::ackPending(h) = true;
             A::t2Start(h) = t0;
             A::recvSeq(h) = 5;
         },
         seconds(10), seconds(10) + milliseconds(1), "68 04 01 00 0A 00", false, 0,
         "DEBUG [RTU1] T2 expired, Send S frame , Recived Sq: 5"},
        {"t3 sends TESTFR act", [](ClientHandler&, auto) {}, seconds(20), seconds(20) + milliseconds(1),
         "68 04 43 00 00 00", false, 0, "DEBUG [RTU1] T3 expired, Send TESTFR"},
        {"GI interval is inclusive",
         [](ClientHandler& h, auto t0) {
             A::startDtConfirmed(h) = true;
             A::lastRxTime(h) = t0 + seconds(60);
         },
         seconds(60) - milliseconds(1), seconds(60), "", false, 1, "DEBUG [RTU1] GI Interval , Send GI"},
        {"no GI before STARTDT con",
         [](ClientHandler& h, auto t0) { A::lastRxTime(h) = t0 + seconds(1000); }, seconds(999), seconds(999), "",
         false, 0, ""},
        {"no t1 without a pending frame, however old t1Start",
         [](ClientHandler& h, auto t0) { A::lastRxTime(h) = t0 + seconds(1000); }, seconds(999), seconds(999), "",
         false, 0, ""},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup(*h, T0);
        sent();
        drainLogQueue();

        A::processTimers(*h, T0 + c.quietAt);
        if (c.quietAt != c.firesAt) {
            EXPECT_EQ(sent(), "");
            EXPECT_FALSE(closed());
            EXPECT_EQ(queued(), 0u);
            EXPECT_TRUE(drainLogQueue().empty());
        }

        A::processTimers(*h, T0 + c.firesAt);
        A::processTimers(*h, T0 + c.firesAt);  // a second pass at the same instant adds nothing
        EXPECT_EQ(closed(), c.closes);
        if (!c.closes) {
            EXPECT_EQ(sent(), toHex(hexBytes(c.wire)));
        }
        EXPECT_EQ(queued(), c.queuedGi);
        const auto lines = drainLogQueue();
        if (!c.logLine.empty()) {
            EXPECT_EQ(countContaining(lines, c.logLine), 1) << ::testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        }
        TearDown();
    }
}

TEST_F(Timers, T2FlagClearsAndTheNextIFrameStartsANewT2) {
    startDataTransfer();
    A::ackPending(*h) = true;
    A::t2Start(*h) = T0;
    A::processTimers(*h, T0 + s(11));
    EXPECT_FALSE(A::ackPending(*h));
    feed("68 04 00 00 00 00", T0 + s(12));
    EXPECT_TRUE(A::ackPending(*h));
    EXPECT_EQ(A::t2Start(*h), T0 + s(12));
}

TEST_F(Timers, SilentOutstationGetsTestframeThenIsDisconnectedByT1) {
    A::processTimers(*h, T0 + s(20) + ms(1));
    EXPECT_EQ(sent(), "68 04 43 00 00 00");
    EXPECT_TRUE(A::uFramePending(*h));
    EXPECT_EQ(A::lastRxTime(*h), T0 + s(20) + ms(1));
    A::processTimers(*h, T0 + s(35) + ms(1));
    EXPECT_FALSE(closed());
    A::processTimers(*h, T0 + s(35) + ms(2));
    EXPECT_TRUE(closed());
    // Closed once, logged once: no further passes report it.
    A::processTimers(*h, T0 + s(36));
    EXPECT_EQ(countContaining(drainLogQueue(), "T1 expired"), 1);
}

TEST_F(Timers, TestframeConfirmationKeepsTheConnection) {
    A::processTimers(*h, T0 + s(21));
    feed("68 04 83 00 00 00", T0 + s(22));
    A::processTimers(*h, T0 + s(40));
    EXPECT_FALSE(closed());
    EXPECT_FALSE(A::uFramePending(*h));
}

TEST_F(Timers, AcknowledgedInterrogationDoesNotTripT1) {
    struct Case {
        const char* name;
        const char* answer;
        bool closes;
    };
    const Case cases[] = {
        {"S-frame acknowledging it", "68 04 01 00 02 00", false},
        {"I-frame from the outstation acknowledging it", "68 04 00 00 02 00", false},
        {"I-frame from the outstation acknowledging nothing", "68 04 00 00 00 00", true},
        {"S-frame acknowledging nothing", "68 04 01 00 00 00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startDataTransfer();
        A::sendIFrame(*h, hexBytes(GI_CA1), T0);
        feed(c.answer, T0 + s(1));
        A::lastRxTime(*h) = T0 + s(16);
        A::processTimers(*h, T0 + s(16));
        EXPECT_EQ(closed(), c.closes);
        TearDown();
    }
}

TEST_F(Timers, InterrogationFollowsStartdtConfirmation) {
    A::sendActFrame(*h, 0x07, T0);
    feed("68 04 0B 00 00 00", T0 + s(1));
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(toHex(A::frontAsdu(*h)), toHex(hexBytes(GI_CA1)));
    EXPECT_EQ(A::lastGiTime(*h), T0 + s(1));
    // The periodic one is counted from there: 60 s after the confirmation.
    A::lastRxTime(*h) = T0 + s(61);
    A::processTimers(*h, T0 + s(60));
    EXPECT_EQ(queued(), 1u);
    A::processTimers(*h, T0 + s(61));
    EXPECT_EQ(queued(), 2u);
    // A repeated confirmation on the same connection answers nothing.
    feed("68 04 0B 00 00 00", T0 + s(62));
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(countContaining(drainLogQueue(), "WARN [RTU1] STARTDT con without a pending STARTDT act, ignored"), 1);
}

// Interval 0 (also 256, 512, ... after the 8-bit truncation): one
// interrogation when data transfer starts, none periodically.
TEST_F(Timers, IntervalZeroInterrogatesOnlyAtStartdtCon) {
    A::info(*h).giInterval = 0;
    A::sendActFrame(*h, 0x07, T0);
    feed("68 04 0B 00 00 00", T0);
    A::processTimers(*h, T0);
    EXPECT_EQ(queued(), 1u);
    // five minutes of passes on a live, talking connection
    for (int i = 1; i <= 3000; ++i) {
        A::lastRxTime(*h) = T0 + ms(100 * i);
        A::processTimers(*h, T0 + ms(100 * i));
    }
    EXPECT_FALSE(closed());
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(countContaining(drainLogQueue(), "Send GI"), 1);
}

// Whatever the interval, the pass that handles STARTDT con queues one
// interrogation, not a second one from the interval check of the same pass.
TEST_F(Timers, StartdtConPassQueuesExactlyOneInterrogation) {
    for (uint8_t interval : {0, 1, 60, 255}) {
        SCOPED_TRACE(static_cast<int>(interval));
        connectPair();
        A::onConnected(*h, T0);
        while (!A::txQueue(*h).empty()) A::txQueue(*h).pop();
        A::info(*h).giInterval = interval;
        A::sendActFrame(*h, 0x07, T0);
        // the interval since the connection has passed long ago
        feed("68 04 0B 00 00 00", T0 + s(300));
        A::processTimers(*h, T0 + s(300));
        EXPECT_EQ(queued(), 1u);
    }
}

TEST_F(Timers, NoInterrogationAfterStopdtButTestframeStillRuns) {
    A::startDtConfirmed(*h) = true;
    A::sendActFrame(*h, 0x13, T0);  // STOPDT act
    feed("68 04 23 00 00 00", T0);
    A::processTimers(*h, T0 + s(1000));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(sent(), "68 04 13 00 00 00 68 04 43 00 00 00");
}

TEST_F(Timers, InterrogationCarriesTheCommonAddressLowOctetFirst) {
    A::info(*h).slaveAddress = 0x1234;
    A::GISendFuc(*h);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(toHex(A::frontAsdu(*h)), "64 01 06 00 34 12 00 00 00 14");
}

TEST_F(Timers, NewConnectionOwesAndAwaitsNothingFromTheOldOne) {
    // State left by a connection that was lost with everything outstanding.
    A::sendSeq(*h) = 77;
    A::ackSeq(*h) = 70;
    A::recvSeq(*h) = 99;
    A::iFramePending(*h) = true;
    A::iFrameSentAt(*h) = T0;
    A::uFramePending(*h) = true;
    A::uFrameSentAt(*h) = T0;
    A::ackPending(*h) = true;
    A::t2Start(*h) = T0;
    A::unackedRxCount(*h) = 7;
    A::startDtConfirmed(*h) = true;
    A::rxBuffer(*h) = hexBytes("68 0E 00 00");  // half an APDU of the old stream

    const SteadyTime connectedAt = T0 + s(100);
    A::onConnected(*h, connectedAt);
    EXPECT_EQ(A::connState(*h), 1);
    EXPECT_EQ(A::sendSeq(*h), 0);
    EXPECT_EQ(A::ackSeq(*h), 0);
    EXPECT_EQ(A::recvSeq(*h), 0);
    EXPECT_FALSE(A::iFramePending(*h));
    EXPECT_FALSE(A::uFramePending(*h));
    EXPECT_FALSE(A::ackPending(*h));
    EXPECT_FALSE(A::startDtConfirmed(*h));
    EXPECT_TRUE(A::rxBuffer(*h).empty());
    EXPECT_EQ(A::lastRxTime(*h), connectedAt);
    EXPECT_EQ(A::lastGiTime(*h), connectedAt);
    EXPECT_EQ(drainLogQueue(), std::vector<std::string>{"INFO [RTU1] Connected"});

    // Nothing of the old connection trips a timer or is acknowledged on the new one.
    A::processTimers(*h, connectedAt + ms(1));
    EXPECT_FALSE(closed());
    EXPECT_EQ(sent(), "");
    // The first frame of the new stream is cut on its own.
    A::sendActFrame(*h, 0x07, connectedAt);
    EXPECT_EQ(sent(), "68 04 07 00 00 00");
    feed("68 04 0B 00 00 00", connectedAt);
    EXPECT_TRUE(A::startDtConfirmed(*h));
    EXPECT_EQ(queued(), 1u);
    // Numbered from 0 again: seven frames, not the eighth, so no acknowledgement.
    feed(iFramesHex(0, 7), connectedAt);
    EXPECT_FALSE(closed());
    EXPECT_EQ(sent(), "");
}

}  // namespace
