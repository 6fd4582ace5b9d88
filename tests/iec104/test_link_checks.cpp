// What the link layer refuses in a received stream, on real octets: a wrong
// N(S) or N(R), an I-frame outside data transfer, an impossible length.
// Each closes the connection with one ERROR line and stores nothing of the
// refused frame or of what follows it. Confirmations that answer no act of
// ours change nothing. Our own I-frames: at most k = 12 unacknowledged, the
// rest waits in order; t1 runs from the oldest one no N(R) has covered.
#include <gtest/gtest.h>

#include <functional>

#include <cstring>

#include "IEC104MasterPlugin.h"
#include "LinkFixture.h"
#include "iec104/ApciCodec.h"
#include "iec104/ConnectionStatus.h"

namespace {

// M_ME_NC_1, one object, spontaneous, CA 1, IOA 1: 1.0f and 2.0f.
const std::string FLOAT_1 = "0D 01 03 00 01 00 01 00 00 00 00 80 3F 00";
// The value differs from FLOAT_1 so that the tag tells which frame was stored last: 0 for none,
// otherwise 1 or 2.
const std::string FLOAT_2 = "0D 01 03 00 01 00 01 00 00 00 00 00 40 00";
// Station interrogation of CA 1: type 100, cause 6 (activation), IOA 0, qualifier 20. The handler
// queues the same octets itself once STARTDT is confirmed.
const std::string GI_CA1 = "64 01 06 00 01 00 00 00 00 14";
const std::string STOPDT_CON = "68 04 23 00 00 00";

// An S-frame carries no N(S), so feeding one tests the N(R) check alone and leaves the expected
// N(S) where it was.
std::string sFrameHex(uint16_t nr) {
    const ApciCodec::Header f = ApciCodec::sFrame(nr);
    return toHex(std::vector<uint8_t>(f.begin(), f.end()));
}

// rfind with start position 0 can only match at the beginning of the line, so a level word further
// inside the text does not count.
std::vector<std::string> linesAt(const std::vector<std::string>& lines, const std::string& levelPrefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind(levelPrefix, 0) == 0) out.push_back(l);
    return out;
}

class LinkChecks : public LinkFixture {
protected:
    double value() { return tags->getTagByIOA(1)->value.load(); }
    // Our interrogations, sent now, as the drain sends them.
    void sendOwn(int n, SteadyTime at) {
        for (int i = 0; i < n; ++i) A::sendIFrame(*h, hexBytes(GI_CA1), at);
    }
};

// One row of the table: setup brings a fresh connection into the wanted state, then the octets of
// in arrive in a single feed one second after T0. Whatever setup itself sends has to be taken out
// with sent(), or it would be compared with out.
struct CheckCase {
    const char* name;
    std::function<void()> setup;
    std::string in;
    // Compared only when the connection stays open.
    std::string out;   // what the handler sent in answer
    bool closes;
    std::string line;  // the one ERROR line (or, with no close, the one WARN line; empty: neither)
    double value;      // tag IOA 1 afterwards (0: nothing stored)
};

TEST_F(LinkChecks, EachViolationClosesWithOneLineAndStoresNothing) {
    // The lambdas capture the fixture itself, which stays the same object for all rows; only its
    // connection is renewed by SetUp.
    const auto started = [this] { startDataTransfer(); };
    const std::vector<CheckCase> cases = {
        // Received N(S).
        {"N(S) in sequence", started, iFrameHex(0, 0, FLOAT_2) + " " + iFrameHex(1, 0, FLOAT_1), "", false, "", 1.0},
        {"N(S) skipped", started, iFrameHex(1, 0, FLOAT_1), "", true,
         "ERROR [RTU1] Received N(S) 1, expected 0. Closing the connection...", 0.0},
        {"N(S) repeated: the duplicate does not overwrite", started,
         iFrameHex(0, 0, FLOAT_2) + " " + iFrameHex(0, 0, FLOAT_1), "", true,
         "ERROR [RTU1] Received N(S) 0, expected 1. Closing the connection...", 2.0},
        {"eight frames all numbered 1000: none counted or acknowledged", started,
         [] {
             std::string s;
             // The first frame already closes the connection; the seven behind it in the same feed
             // must not add error lines of their own.
             for (int i = 0; i < 8; ++i) s += iFrameHex(1000, 0, FLOAT_1) + " ";
             return s;
         }(),
         "", true, "ERROR [RTU1] Received N(S) 1000, expected 0. Closing the connection...", 0.0},
        {"N(S) wraps from 32767 to 0",
         [this] {
             startDataTransfer();
             // Sequence numbers have 15 bits, so 32767 is followed by 0. Setting the receive count
             // directly saves feeding 32767 frames; the final 2.0 shows that the frame after the
             // wrap was accepted.
             A::recvSeq(*h) = 32767;
         },
         iFrameHex(32767, 0, FLOAT_1) + " " + iFrameHex(0, 0, FLOAT_2), "", false, "", 2.0},
        // Received N(R).
        {"I-frame N(R) for a frame never sent", started, iFrameHex(0, 1, FLOAT_1), "", true,
         "ERROR [RTU1] Received N(R) 1, expected 0 to 0. Closing the connection...", 0.0},
        {"S-frame N(R) beyond V(S)", [this] {
             startDataTransfer();
             // Two frames sent make V(S) 2, so an N(R) of 0 to 2 is possible and 3 is the first
             // that is not.
             sendOwn(2, T0);
             sent();
         },
         sFrameHex(3), "", true, "ERROR [RTU1] Received N(R) 3, expected 0 to 2. Closing the connection...", 0.0},
        {"N(R) back behind what was acknowledged", [this] {
             startDataTransfer();
             sendOwn(3, T0);
             sent();
             // This moves the lower bound to 2 while V(S) is 3. The N(R) 1 that follows was valid
             // before this acknowledgement and is now behind it.
             feed(sFrameHex(2), T0);
         },
         iFrameHex(0, 1, FLOAT_1), "", true,
         "ERROR [RTU1] Received N(R) 1, expected 2 to 3. Closing the connection...", 0.0},
        {"N(R) repeating the last acknowledgement", [this] {
             startDataTransfer();
             sendOwn(3, T0);
             sent();
             // With 2 acknowledged and 3 sent, the stream then hits both ends of the range: 2
             // again, which is no error, and 3, which covers the last frame.
             feed(sFrameHex(2), T0);
         },
         iFrameHex(0, 2, FLOAT_1) + " " + sFrameHex(2) + " " + sFrameHex(3), "", false, "", 1.0},
        // Data transfer state.
        {"I-frame before STARTDT con",
         [this] { A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0); sent(); },
         iFrameHex(0, 0, FLOAT_1), "", true,
         "ERROR [RTU1] I-frame received while data transfer is stopped (no STARTDT con). Closing the connection...",
         0.0},
        {"I-frame after STOPDT con",
         [this] {
             startDataTransfer();
             // Only the act is sent here. Its confirmation leads the fed stream, so the I-frame
             // directly behind it in the same feed must already meet the stopped state.
             A::sendActFrame(*h, ApciCodec::STOPDT_ACT, T0);
             sent();
         },
         STOPDT_CON + " " + iFrameHex(0, 0, FLOAT_1), "", true,
         "ERROR [RTU1] I-frame received while data transfer is stopped (no STARTDT con). Closing the connection...",
         0.0},
        {"I-frame after a STOPDT con that answers nothing is data", started,
         STOPDT_CON + " " + iFrameHex(0, 0, FLOAT_1), "", false,
         "WARN [RTU1] STOPDT con without a pending STOPDT act, ignored", 1.0},
        // Frame form.
        {"length 254, whatever follows", started, "68 FE " + iFrameHex(0, 0, FLOAT_1), "", true,
         "ERROR [RTU1] APDU length 254 is above 253. Closing the connection...", 0.0},
        {"length 255 after a good frame", started, iFrameHex(0, 0, FLOAT_2) + " 68 FF 00 00", "", true,
         "ERROR [RTU1] APDU length 255 is above 253. Closing the connection...", 2.0},
        {"length 255, complete and carrying a value", started,
         "68 FF 00 00 00 00 " + FLOAT_1 + " " + [] {
             std::string pad;
             // Length 255 means 257 octets in all: 2 for start and length, 4 control octets, 14 of
             // FLOAT_1 and these 237. The frame is complete, so it is refused for its length and
             // not for missing octets.
             for (int i = 0; i < 237; ++i) pad += "00 ";
             return pad;
         }(),
         "", true, "ERROR [RTU1] APDU length 255 is above 253. Closing the connection...", 0.0},
        {"unused bits of S- and U-frames", started, "68 04 FD FF 01 00 68 04 43 55 AA 01 " + iFrameHex(0, 0, FLOAT_1),
         "68 04 83 00 00 00", false, "", 1.0},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand so that each row gets a new connection. The framework also runs SetUp
        // before the test body and TearDown after it, so both must bear being repeated.
        SetUp();
        c.setup();
        // Drops the lines logged during setup; the counts below then belong to the fed stream
        // alone.
        drainLogQueue();
        feed(c.in, T0 + s(1));
        EXPECT_EQ(closed(), c.closes);
        if (!c.closes) {
            // The round trip through hexBytes and toHex brings the expected text into the same
            // spacing as the sent one.
            EXPECT_EQ(sent(), toHex(hexBytes(c.out)));
        }
        // Nothing of a refused stream is kept for the next connection.
        if (c.closes) {
            // Octets left here would be read in front of the first frame of the next connection
            // and shift its framing.
            EXPECT_TRUE(A::rxBuffer(*h).empty());
        }
        const auto lines = drainLogQueue();
        const auto errors = linesAt(lines, "ERROR ");
        const auto warnings = linesAt(lines, "WARN ");
        if (c.closes) {
            // Comparing the whole list checks the text and also that there is no second error
            // line.
            EXPECT_EQ(errors, std::vector<std::string>{c.line}) << ::testing::PrintToString(lines);
            EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(lines);
            EXPECT_EQ(warnings, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        }
        EXPECT_EQ(value(), c.value);
        TearDown();
    }
}

TEST_F(LinkChecks, ConfirmationsThatAnswerNoActChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string in;
        int warnings;
        bool startedAfter;
        bool actPendingAfter;
    };
    std::string pairs;
    // Each pair gives two unasked confirmations, so 50 pairs must give 100 warnings and leave data
    // transfer started.
    for (int i = 0; i < 50; ++i) pairs += STOPDT_CON + " 68 04 0B 00 00 00 ";
    const std::vector<Case> cases = {
        {"a lone STARTDT con does not start data transfer", [] {}, "68 04 0B 00 00 00", 1, false, false},
        {"a lone STOPDT con does not stop it", [this] { startDataTransfer(); }, STOPDT_CON, 1, true,
         false},
        {"50 STOPDT con + STARTDT con pairs", [this] { startDataTransfer(); }, pairs, 100, true, false},
        {"a TESTFR con leaves the STARTDT act pending",
         [this] { A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0); }, "68 04 83 00 00 00", 1, false,
         true},
        {"a STARTDT con leaves the TESTFR act pending",
         [this] {
             startDataTransfer();
             A::sendActFrame(*h, ApciCodec::TESTFR_ACT, T0);
         },
         "68 04 0B 00 00 00", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup();
        // Takes out the act some setups send, so the check after the feed sees only answers.
        sent();
        drainLogQueue();
        feed(c.in, T0 + s(1));
        EXPECT_FALSE(closed());
        EXPECT_EQ(sent(), "");
        // An accepted STARTDT con queues an interrogation, so an empty queue shows that the
        // unasked one was not acted on.
        EXPECT_EQ(A::txQueue(*h).size(), 0u);  // no interrogation
        EXPECT_EQ(A::startDtConfirmed(*h), c.startedAfter);
        EXPECT_EQ(A::uFramePending(*h), c.actPendingAfter);
        const auto lines = drainLogQueue();
        EXPECT_EQ(static_cast<int>(linesAt(lines, "WARN ").size()), c.warnings) << ::testing::PrintToString(lines);
        EXPECT_EQ(countContaining(lines, " without a pending "), c.warnings);
        // A pending act still meets t1, counted from its own send time.
        if (c.actPendingAfter) {
            // Moving the last reception up to the checked time keeps the idle time at zero, so
            // only the age of the act can close the connection.
            A::lastRxTime(*h) = T0 + s(15);
            // Exactly 15 s is still within t1 and one millisecond more is not. Had the wrong
            // confirmation at 1 s restarted the timer, the connection would stay open until 16 s
            // and the last check would fail.
            A::processTimers(*h, T0 + s(15));
            EXPECT_FALSE(closed());
            A::processTimers(*h, T0 + s(15) + ms(1));
            EXPECT_TRUE(closed());
        }
        TearDown();
    }
}

TEST_F(LinkChecks, AtMostTwelveOwnIFramesOutstandingTheRestWaitsInOrder) {
    startDataTransfer();
    // Sixteen ASDUs told apart by their originator address.
    std::vector<std::string> asdus;
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> a = hexBytes(GI_CA1);
        // Octet 3 of the ASDU follows type, object count and cause; changing it leaves the length
        // and the request as they are.
        a[3] = static_cast<uint8_t>(i);
        asdus.push_back(toHex(a));
        A::queueASDU(*h, IEC104Frame(a.data(), a.size()));
    }
    // Builds the expected octets of frames from up to but not including to: N(S) is the index,
    // since numbering starts at 0, and all carry the same N(R).
    const auto expectOut = [&](int from, int to, uint16_t nr) {
        std::string wire;
        for (int i = from; i < to; ++i) wire += iFrameHex(static_cast<uint16_t>(i), nr, asdus[i]) + " ";
        return toHex(hexBytes(wire));
    };
    A::sendQueuedFrames(*h, T0);
    EXPECT_EQ(sent(), expectOut(0, 12, 0));
    EXPECT_EQ(A::txQueue(*h).size(), 4u);
    A::sendQueuedFrames(*h, T0);  // still twelve outstanding
    EXPECT_EQ(sent(), "");
    // An I-frame acknowledging five opens the window by five; four are left.
    feed(iFrameHex(0, 5), T0 + s(1));
    A::sendQueuedFrames(*h, T0 + s(1));
    // The sent frames now carry N(R) 1, because the I-frame just received was number 0.
    EXPECT_EQ(sent(), expectOut(12, 16, 1));
    EXPECT_TRUE(A::txQueue(*h).empty());
    EXPECT_EQ(A::sendSeq(*h), 16);
    EXPECT_EQ(A::ackSeq(*h), 5);
    EXPECT_FALSE(closed());
}

TEST_F(LinkChecks, QueuedFramesWaitForStartdtConfirmation) {
    // Common address 7 tells this frame from the interrogation for CA 1 that the confirmation
    // queues.
    const std::vector<uint8_t> left = hexBytes("64 01 06 00 07 00 00 00 00 14");
    A::queueASDU(*h, IEC104Frame(left.data(), left.size()));
    A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0);
    // With the act still unanswered, the queue must be held back: the wire shows the STARTDT act
    // and nothing else.
    A::sendQueuedFrames(*h, T0);
    EXPECT_EQ(sent(), "68 04 07 00 00 00");
    feed("68 04 0B 00 00 00", T0 + s(1));
    A::sendQueuedFrames(*h, T0 + s(1));
    // The frame that waited first, then the interrogation the confirmation queued.
    EXPECT_EQ(sent(), toHex(hexBytes(iFrameHex(0, 0, "64 01 06 00 07 00 00 00 00 14") + " " + iFrameHex(1, 0, GI_CA1))));
}

TEST_F(LinkChecks, T1RunsFromTheOldestFrameNoNrHasCovered) {
    startDataTransfer();
    // An outstation that sends data but only ever N(R) = 0: thirteen
    // interrogations, twelve sent, none acknowledged; t1 closes 15 s after the first.
    for (int i = 0; i < 13; ++i) A::GISendFuc(*h);
    // The window stops at twelve, so V(S) is 12 and the thirteenth interrogation stays queued.
    A::sendQueuedFrames(*h, T0);
    EXPECT_EQ(A::sendSeq(*h), 12);
    for (int i = 0; i < 14; ++i) {
        // Valid data arrives every second, but its N(R) 0 covers none of our frames, so it must
        // not push t1 back.
        feed(iFrameHex(static_cast<uint16_t>(i), 0, FLOAT_1), T0 + s(i + 1));
        A::processTimers(*h, T0 + s(i + 1));
    }
    EXPECT_FALSE(closed());
    A::lastRxTime(*h) = T0 + s(15);
    A::processTimers(*h, T0 + s(15) + ms(1));
    EXPECT_TRUE(closed());
    EXPECT_EQ(countContaining(drainLogQueue(), "ERROR [RTU1] T1 expired"), 1);

    // Three sent 5 s apart; an acknowledgement of the first moves t1 to the second.
    connectPair();
    // The same handler goes on with a new connection; the steps below count on numbering that
    // starts at 0 again.
    A::onConnected(*h, T0);
    startDataTransfer();
    A::sendIFrame(*h, hexBytes(GI_CA1), T0);
    A::sendIFrame(*h, hexBytes(GI_CA1), T0 + s(5));
    A::sendIFrame(*h, hexBytes(GI_CA1), T0 + s(10));
    // The frame of T0 is now covered, so the oldest open one is that of 5 s and t1 ends at 20 s.
    // Keeping the first frame's time would close at 15 s, restarting at the acknowledgement only
    // at 27 s.
    feed(sFrameHex(1), T0 + s(12));
    A::lastRxTime(*h) = T0 + s(20);
    A::processTimers(*h, T0 + s(20));
    EXPECT_FALSE(closed());
    A::processTimers(*h, T0 + s(20) + ms(1));
    EXPECT_TRUE(closed());
}

TEST_F(LinkChecks, TheHostSeesSequenceErrorsT1ExpiriesAndTheLastError) {
    const auto status = [this] {
        IEC104ConnectionStatus st;
        // Zeroed first, so nothing from the stack can pass for a value that fill wrote.
        std::memset(&st, 0, sizeof st);
        A::info(*h).status->fill(st);
        return st;
    };
    startDataTransfer();
    feed(iFrameHex(3, 0, FLOAT_1), T0);
    EXPECT_EQ(status().sequence_errors, 1u);
    // The status text is the log line without its level and connection name.
    EXPECT_STREQ(status().last_error, "Received N(S) 3, expected 0. Closing the connection...");

    connectPair();
    A::onConnected(*h, T0);
    startDataTransfer();
    // Nothing has been sent on this connection, so N(R) 1 is out of range. It raises the same
    // counter as a wrong N(S), and the count of 2 shows that reconnecting does not reset it.
    feed(sFrameHex(1), T0);
    EXPECT_EQ(status().sequence_errors, 2u);

    connectPair();
    A::onConnected(*h, T0);
    // The act is left unanswered on purpose, so its t1 runs out; this must raise t1_expiries only.
    A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0);
    A::processTimers(*h, T0 + s(15) + ms(1));
    EXPECT_TRUE(closed());
    EXPECT_EQ(status().t1_expiries, 1u);
    EXPECT_EQ(status().sequence_errors, 2u);
    // The newest error replaces the older text. The numbers at its end match the state here: no
    // I-frame open, one U-frame act pending.
    EXPECT_STREQ(status().last_error,
                 "T1 expired , No ack disconnecting due to pending ack of I frmae 0 and U frame 1");
}

}  // namespace
