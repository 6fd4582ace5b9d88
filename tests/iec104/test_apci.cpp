// APCI layer on real octets: the frames the master sends, the cutting of the
// received stream into APDUs, and what each received APDU does.
#include <gtest/gtest.h>

#include <random>

#include "LinkFixture.h"
#include "iec104/ApciCodec.h"

namespace {

// Interrogation ASDU for common address 1: C_IC_NA_1, one object, cause 6, IOA 0, QOI 20.
const char* const GI_CA1 = "64 01 06 00 01 00 00 00 00 14";
// M_ME_NC_1, one object, spontaneous, CA 1: IOA 1, 1.0f, QDS 0.
const char* const FLOAT_IOA1 = "68 12 00 00 00 00 0D 01 03 00 01 00 01 00 00 00 00 80 3F 00";

// Each octet is followed by a space, the last one too, so the text is three characters per octet:
// repeatHex("AB", 170) is 510 characters long. With n = 0 the result is empty.
std::string repeatHex(const std::string& octet, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += octet + " ";
    return out;
}

TEST(ApciCodec, HexDumpIsCutToWholeOctetsThatFit) {
    const std::vector<uint8_t> startdt = hexBytes("68 04 07 00 00 00");
    char small[32];
    // The return value is the length of the text without its terminator: 6 octets of three
    // characters each, trailing space included, give 18.
    EXPECT_EQ(ApciCodec::hexDump(startdt.data(), startdt.size(), small, sizeof small), 18u);
    EXPECT_STREQ(small, "68 04 07 00 00 00 ");

    // The longest APDU that can be cut: 257 octets, 771 characters of text.
    const std::vector<uint8_t> longest(257, 0xAB);
    char line[Logger::MAX_LOG_LENGTH];
    // 510 is 170 whole groups of three characters. This expectation ties the test to
    // MAX_LOG_LENGTH: 170 groups and the terminator need 511 bytes, a 171st group would need 514,
    // so a constant outside 511 to 513 changes both expected values.
    EXPECT_EQ(ApciCodec::hexDump(longest.data(), longest.size(), line, sizeof line), 510u);
    EXPECT_EQ(std::string(line), repeatHex("AB", 170));

    char tiny[3];  // room for no whole octet
    // One octet needs three characters and a terminator, four bytes in all. With three bytes
    // nothing is written but the terminator, which must still be there because the next check
    // reads the buffer as a string.
    EXPECT_EQ(ApciCodec::hexDump(longest.data(), longest.size(), tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");
}

using ApciSend = LinkFixture;

struct SendCase {
    const char* name;
    enum Kind { U, S, I } kind;
    uint16_t arg;  // U: function code, S: N(R)
    // Loaded into the handler before the call. The counters run over 16 bits, while the wire
    // carries the low 15 bits shifted left by one, low octet first: 300 becomes 600, or 0x0258,
    // and goes out as 58 02.
    uint16_t sendSeq, recvSeq;
    std::string asdu;
    std::string wire;
    uint16_t sendSeqAfter;
};

TEST_F(ApciSend, FramesGoOutWithTheExactOctets) {
    // 249 octets are the most that fit: with the four control octets they make 253, the FD in the
    // length octet of the last row.
    const std::string longAsdu = repeatHex("11", 249);
    const std::vector<SendCase> cases = {
        {"STARTDT act", SendCase::U, 0x07, 0, 0, "", "68 04 07 00 00 00", 0},
        {"TESTFR act", SendCase::U, 0x43, 0, 0, "", "68 04 43 00 00 00", 0},
        {"TESTFR con", SendCase::U, 0x83, 0, 0, "", "68 04 83 00 00 00", 0},
        {"S 5", SendCase::S, 5, 0, 0, "", "68 04 01 00 0A 00", 0},
        {"S 300", SendCase::S, 300, 0, 0, "", "68 04 01 00 58 02", 0},
        {"S 32767", SendCase::S, 32767, 0, 0, "", "68 04 01 00 FE FF", 0},
        {"S 32768 wraps", SendCase::S, 32768, 0, 0, "", "68 04 01 00 00 00", 0},
        {"GI, V(S) 0, V(R) 5", SendCase::I, 0, 0, 5, GI_CA1, "68 0E 00 00 0A 00 64 01 06 00 01 00 00 00 00 14", 1},
        {"N(S) of 65535, counter wraps", SendCase::I, 0, 65535, 0, GI_CA1,
         "68 0E FE FF 00 00 64 01 06 00 01 00 00 00 00 14", 0},
        {"N(S) of 32768 is 0 on the wire", SendCase::I, 0, 32768, 0, GI_CA1,
         "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14", 32769},
        {"both 32767", SendCase::I, 0, 32767, 32767, GI_CA1, "68 0E FE FF FE FF 64 01 06 00 01 00 00 00 00 14", 32768},
        {"largest ASDU, 249 octets", SendCase::I, 0, 3, 0, longAsdu, "68 FD 06 00 00 00 " + longAsdu, 4},
    };
    // The rows share one handler and one connection, so whatever a row checks has to be set again
    // before each call. Otherwise the state left by the row before could satisfy or spoil the
    // checks.
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        A::sendSeq(*h) = c.sendSeq;
        A::recvSeq(*h) = c.recvSeq;
        // The zero time point marks a t1 that was not started, which is how the S rows show that
        // the timer was left alone.
        A::t1Start(*h) = SteadyTime{};
        A::iFramePending(*h) = false;
        const SteadyTime now = T0 + s(1);
        switch (c.kind) {
            case SendCase::U: A::sendUFrame(*h, c.arg, now); break;
            case SendCase::S: A::sendSFrame(*h, c.arg); break;
            case SendCase::I: A::sendIFrame(*h, hexBytes(c.asdu), now); break;
        }
        // Passing the expected text through hexBytes and toHex evens out its spacing. The row with
        // the largest ASDU needs this, since repeatHex leaves a space at its end.
        EXPECT_EQ(sent(), toHex(hexBytes(c.wire)));
        EXPECT_EQ(A::sendSeq(*h), c.sendSeqAfter);
        EXPECT_EQ(A::t1Start(*h), c.kind == SendCase::S ? SteadyTime{} : now);  // S-frames do not touch t1
        EXPECT_EQ(A::iFramePending(*h), c.kind == SendCase::I);
        EXPECT_FALSE(closed());
    }
}

// The comparison covers the whole queue, so it also fixes what is not logged: the S-frame sent
// last adds no line. The I-frame line shows V(S) as it went out, 0, before the counter moved on.
TEST_F(ApciSend, LogLinesOfSentFrames) {
    A::sendUFrame(*h, 0x07, T0);
    A::recvSeq(*h) = 5;
    A::sendIFrame(*h, hexBytes(GI_CA1), T0);
    A::sendSFrame(*h, 5);
    EXPECT_EQ(drainLogQueue(), (std::vector<std::string>{
                                   "DEBUG [RTU1] TX frame: 68 04 07 00 00 00 \n",
                                   "DEBUG [RTU1] TX - I frame seq - SendSeq = 0 , RecvSeq = 5",
                               }));
}

TEST_F(ApciSend, RefusedSendsLeaveTheCountersAlone) {
    // One octet over the largest ASDU the length octet can carry.
    A::sendIFrame(*h, std::vector<uint8_t>(250, 0x11), T0);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(A::sendSeq(*h), 0);
    EXPECT_FALSE(A::iFramePending(*h));
    const auto lines = drainLogQueue();
    // Exactly one line is allowed: the refusal replaces the usual TX line of an I-frame.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR [RTU1] ASDU of 250 octets is longer than 249, not sent");
    EXPECT_FALSE(closed());

    // No socket: nothing is sent, changed or logged.
    A::disconnectSocket(*h);
    // The log queue was emptied by the drain above, so the final check sees just what these three
    // calls add. The t1 check covers the refused I-frame as well, as neither may start the timer.
    A::sendIFrame(*h, hexBytes(GI_CA1), T0);
    A::sendUFrame(*h, 0x43, T0);
    A::sendSFrame(*h, 1);
    EXPECT_EQ(A::sendSeq(*h), 0);
    EXPECT_EQ(A::t1Start(*h), SteadyTime{});
    EXPECT_TRUE(drainLogQueue().empty());
}

TEST_F(ApciSend, AFrameThatCannotGoOutWholeClosesTheConnection) {
    // The outstation stopped reading: fill the socket buffer completely.
    const std::vector<uint8_t> junk(4096, 0);
    // MSG_DONTWAIT makes send fail instead of blocking once the buffer is full, which ends the
    // loop.
    while (send(A::sock(*h), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    // Single octets use up space that a larger block may have left. If six octets still fitted,
    // the U-frame below would go out whole and the connection would stay open.
    while (send(A::sock(*h), junk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    A::sendUFrame(*h, 0x43, T0);
    EXPECT_TRUE(closed());
    // The match stops before the end of the line, so the test does not depend on the text that
    // follows the octet count. The -1 is the result of the failed send.
    EXPECT_EQ(countContaining(drainLogQueue(), "ERROR [RTU1] Send failed (-1 of 6 octets sent"), 1);
}

TEST_F(ApciSend, SendToAVanishedPeerRaisesNoSignal) {
    close(peer);
    // The descriptor is closed already, and its number may be given out again, so it must not stay
    // in the fixture.
    peer = -1;
    A::sendUFrame(*h, 0x43, T0);  // EPIPE, not SIGPIPE: the test process survives
    EXPECT_TRUE(closed());
}

using ApciReceive = LinkFixture;

// One received stream, cut into chunks, and the state expected once the last chunk is processed.
// The sequence number, the STARTDT flag, the buffer rest and the closed state are checked in each
// row.
struct RxCase {
    const char* name;
    std::vector<std::string> chunks;  // each appended and processed on its own
    std::string rest;                 // rxBuffer afterwards
    // Compared just for rows that leave the connection open; in a row that closes it, this text is
    // not looked at.
    std::string reply;                // what the handler sent
    bool closed;
    uint16_t recvSeq;
    bool startDtConfirmed;
    // Matched as a part of a line, so a row may give just its beginning, as the rows for lengths 1
    // to 3 do. An empty text skips the check.
    std::string logLine;  // a line that must appear exactly once
    // Before the chunks: data transfer stopped, our STARTDT act awaiting its
    // confirmation, or data transfer started.
    enum Start { Stopped, StartdtPending, Started } start = Stopped;
};

// The length octet counts what follows it, so 0E means 16 octets in all and FD means 255. While
// octets are missing they stay in rxBuffer, and garbage is dropped up to its last octet: 01 02 03
// leaves 03. A length above 253 closes as soon as it is seen, without waiting for the rest, and a
// row that closes expects an empty buffer.
TEST_F(ApciReceive, StreamIsCutIntoApdus) {
    const std::vector<RxCase> cases = {
        {"garbage before the start octet", {"FF FF 68 04 0B 00 00 00"}, "", "", false, 0, true,
         "DEBUG [RTU1] STARTDT Confirmation received \n", RxCase::StartdtPending},
        {"incomplete APDU waits", {"68 0E 00 00 00 00"}, "68 0E 00 00 00 00", "", false, 0, false, ""},
        {"lone start octet waits", {"68"}, "68", "", false, 0, false, ""},
        {"lone other octet waits", {"FF"}, "FF", "", false, 0, false, ""},
        {"garbage keeps its last octet", {"01 02 03"}, "03", "", false, 0, false, ""},
        {"two APDUs in one chunk, in order", {"68 04 43 00 00 00", std::string(FLOAT_IOA1) + " 68 04 43 00 00 00"}, "",
         "68 04 83 00 00 00 68 04 83 00 00 00", false, 1, true, "DEBUG [RTU1] First Unackowledge frame received",
         RxCase::Started},
        {"APDU split over two chunks", {"68 04 43", "00 00 00 68"}, "68", "68 04 83 00 00 00", false, 0, false,
         "DEBUG [RTU1] TESTFR Activation received -> Sending Confirmation... \n"},
        {"trickle of single octets",
         {"68", "04", "43", "00", "00", "00", "68", "04", "43", "00", "00", "00"},
         "",
         "68 04 83 00 00 00 68 04 83 00 00 00",
         false,
         0,
         false,
         ""},
        {"I-frame reaches the tags", {FLOAT_IOA1}, "", "", false, 1, true,
         "DEBUG [RTU1] Received I frame and local recived frame sequence no 1", RxCase::Started},
        {"S-frame only logs", {"68 04 01 00 00 00"}, "", "", false, 0, false, "INFO [RTU1] Received S frmae\n"},
        {"STARTDT act and STOPDT act change nothing", {"68 04 07 00 00 00 68 04 13 00 00 00"}, "", "", false, 0,
         false, "DEBUG [RTU1] STOPDT Activation received \n"},
        {"length 0 closes, nothing after it is handled or kept", {"68 00 68 04 0B 00 00 00 68"}, "", "", true, 0, false,
         "ERROR [RTU1] Incomplet ( bytes < 6 ) frame received. Closing the connection... \n",
         RxCase::StartdtPending},
        {"length 1 closes", {"68 01 FF"}, "", "", true, 0, false, "ERROR [RTU1] Incomplet"},
        {"length 2 closes", {"68 02 FF FF"}, "", "", true, 0, false, "ERROR [RTU1] Incomplet"},
        {"length 3 closes", {"68 03 FF FF FF"}, "", "", true, 0, false, "ERROR [RTU1] Incomplet"},
        {"unknown U function closes", {"68 04 03 00 00 00"}, "", "", true, 0, false,
         "WARN [RTU1] Wrong U frame in control directionreceived. Closing the connection... \n"},
        {"length 253 is the longest APDU", {"68 FD 00 00 00 00 " + repeatHex("7F", 249)}, "", "", false, 1, true,
         "ERROR Unsupported Type ID: 127", RxCase::Started},
        {"length 254 closes at once", {"68 FE 00"}, "", "", true, 0, false,
         "ERROR [RTU1] APDU length 254 is above 253. Closing the connection..."},
        {"length 255 closes, also when complete", {"68 FF 00 00 00 00 " + repeatHex("7F", 251)}, "", "", true, 0,
         true, "ERROR [RTU1] APDU length 255 is above 253. Closing the connection...", RxCase::Started},
        {"unused bits of S- and U-frames are accepted", {"68 04 FD 7F 00 00 68 04 43 FF FF FF"}, "",
         "68 04 83 00 00 00", false, 0, false, "INFO [RTU1] Received S frmae\n"},
    };
    for (const RxCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh handler and connection. GoogleTest also runs SetUp before the body
        // and TearDown after it, so the fixture has to bear either of them twice in a row.
        SetUp();
        if (c.start == RxCase::StartdtPending) A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0);
        if (c.start == RxCase::Started) startDataTransfer();
        // The start state may itself send frames and log lines. Both are thrown away here, after
        // it is set up and before the first chunk, so that the checks see just what the chunks
        // caused.
        sent();
        drainLogQueue();
        // Processing each chunk by itself makes the rest of one meet the start of the next: 68 04
        // 43 waits, then 00 00 00 68 completes the TESTFR act and leaves 68.
        for (const std::string& chunk : c.chunks) feed(chunk, T0);
        EXPECT_EQ(toHex(A::rxBuffer(*h)), toHex(hexBytes(c.rest)));
        EXPECT_EQ(closed(), c.closed);
        if (!c.closed) {
            EXPECT_EQ(sent(), toHex(hexBytes(c.reply)));
        }
        EXPECT_EQ(A::recvSeq(*h), c.recvSeq);
        EXPECT_EQ(A::startDtConfirmed(*h), c.startDtConfirmed);
        const auto lines = drainLogQueue();
        if (!c.logLine.empty()) {
            EXPECT_EQ(countContaining(lines, c.logLine), 1) << ::testing::PrintToString(lines);
        }
        TearDown();
    }
}

TEST_F(ApciReceive, ReceiveTimeIsTakenOnlyFromFramesOfSixOctetsOrMore) {
    feed("68 02 00 00", T0);
    EXPECT_EQ(A::lastRxTime(*h), SteadyTime{});
    // The frame before closed the connection, so the next feed needs a new pair.
    connectPair();
    feed("68 04 03 00 00 00", T0);  // unknown U function: counted as received, then closed
    EXPECT_EQ(A::lastRxTime(*h), T0);
    connectPair();
    // A later time than in the step before, so a value left over from there cannot pass the check.
    feed("68 04 01 00 00 00", T0 + s(1));
    EXPECT_EQ(A::lastRxTime(*h), T0 + s(1));
}

TEST_F(ApciReceive, HexDumpOfTheLongestApduIsCutButTheFrameHandledInFull) {
    // An I-frame of 255 octets: ASDU of 249 octets with an unsupported type.
    startDataTransfer();
    const std::string frame = "68 FD 00 00 00 00 " + repeatHex("7F", 249);
    feed(frame, T0);
    EXPECT_EQ(A::recvSeq(*h), 1);
    const auto lines = drainLogQueue();
    ASSERT_FALSE(lines.empty());
    // The dump has to be the first line, ahead of those written while the frame is handled.
    const std::string& dump = lines[0];
    EXPECT_EQ(dump.rfind("DEBUG [RTU1] RX frame: 68 FD 00 00 00 00 7F ", 0), 0u);
    // MAX_LOG_LENGTH limits the message with its terminator, hence the minus one; the level prefix
    // is added outside that limit.
    EXPECT_EQ(dump.size(), std::string("DEBUG ").size() + Logger::MAX_LOG_LENGTH - 1);
}

TEST_F(ApciReceive, UFrameConfirmationsClearThePendingAct) {
    struct Case {
        uint16_t act;
        const char* frame;
        bool startDtBefore, startDtAfter;
    };
    const Case cases[] = {{ApciCodec::STARTDT_ACT, "68 04 0B 00 00 00", false, true},
                          {ApciCodec::STOPDT_ACT, "68 04 23 00 00 00", true, false},
                          {ApciCodec::TESTFR_ACT, "68 04 83 00 00 00", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        // Set directly to the opposite of the expected result for STARTDT and STOPDT, so the
        // confirmation must change it. For TESTFR it starts true and must stay so.
        A::startDtConfirmed(*h) = c.startDtBefore;
        A::sendActFrame(*h, c.act, T0);
        EXPECT_TRUE(A::uFramePending(*h));
        feed(c.frame, T0);
        EXPECT_FALSE(A::uFramePending(*h));
        EXPECT_EQ(A::startDtConfirmed(*h), c.startDtAfter);
    }
    // A TESTFR act from the outstation is answered, and leaves our own pending act alone.
    A::sendActFrame(*h, ApciCodec::TESTFR_ACT, T0);
    // Drops our own TESTFR act, which would otherwise precede the expected confirmation.
    sent();
    feed("68 04 43 00 00 00", T0);
    EXPECT_EQ(sent(), "68 04 83 00 00 00");
    EXPECT_TRUE(A::uFramePending(*h));
}

TEST_F(ApciReceive, IFramesCountAndStartT2Once) {
    startDataTransfer();
    A::sendIFrame(*h, hexBytes(GI_CA1), T0);
    sent();
    // N(S) 0, 1, 2; the first acknowledges our interrogation.
    feed(iFrameHex(0, 1), T0);
    feed(iFrameHex(1, 1), T0 + s(1));
    feed(iFrameHex(2, 1), T0 + s(2));
    EXPECT_EQ(A::recvSeq(*h), 3);
    // The interrogation was frame 0, so N(R) = 1 equals V(S) and nothing is left outstanding.
    EXPECT_FALSE(A::iFramePending(*h));
    EXPECT_TRUE(A::ackPending(*h));
    // The frames at one and two seconds must not move t2: it runs from the oldest unacknowledged
    // frame.
    EXPECT_EQ(A::t2Start(*h), T0);
    EXPECT_EQ(countContaining(drainLogQueue(), "First Unackowledge frame received"), 1);
    EXPECT_EQ(sent(), "");
}

TEST_F(ApciReceive, EighthUnacknowledgedIFrameIsAcknowledgedAtOnce) {
    startDataTransfer();
    // FLOAT_IOA1's ASDU, with N(S) 0, 1, 2, ...
    const std::string asdu = std::string(FLOAT_IOA1).substr(std::string("68 12 00 00 00 00 ").size());
    uint16_t ns = 0;
    // Each call moves N(S) on by one, so all sixteen frames of this test arrive without a gap.
    const auto next = [&] { return iFrameHex(ns++, 0, asdu); };
    for (int i = 1; i <= 7; ++i) feed(next(), T0);
    EXPECT_EQ(sent(), "");
    EXPECT_TRUE(A::ackPending(*h));
    feed(next(), T0 + s(1));
    EXPECT_EQ(sent(), "68 04 01 00 10 00");  // N(R) = 8
    EXPECT_FALSE(A::ackPending(*h));
    EXPECT_EQ(countContaining(drainLogQueue(), "DEBUG [RTU1] W frames received, Send S frame , Recived Sq: 8"), 1);

    // The count starts again: the ninth opens a new t2, the sixteenth is acknowledged.
    feed(next(), T0 + s(2));
    EXPECT_TRUE(A::ackPending(*h));
    EXPECT_EQ(A::t2Start(*h), T0 + s(2));
    for (int i = 10; i <= 16; ++i) feed(next(), T0 + s(3));
    // N(R) = 16, shifted left by one, is 0x20.
    EXPECT_EQ(sent(), "68 04 01 00 20 00");
    EXPECT_EQ(tags->getTagByIOA(1)->value.load(), 1.0);
}

// N(R) has 15 bits but the handler's counters have 16, so the expected ackSeq is the full value.
// In the wrap row frames 65534, 65535 and 0 are outstanding; N(R) = 1 covers all three and ackSeq
// becomes 1, equal to V(S).
TEST_F(ApciReceive, AcknowledgementOfEverythingSentClearsTheIFramePending) {
    struct Case {
        const char* name;
        uint16_t ackSeq, sendSeq;  // frames ackSeq .. sendSeq - 1 outstanding
        std::string frame;
        bool pendingAfter;
        uint16_t ackSeqAfter;
    };
    const Case cases[] = {
        {"S-frame N(R) = V(S)", 0, 2, "68 04 01 00 04 00", false, 2},
        {"S-frame N(R) behind V(S)", 0, 2, "68 04 01 00 02 00", true, 1},
        {"S-frame N(R) 0 after V(S) 32768", 32766, 32768, "68 04 01 00 00 00", false, 32768},
        {"S-frame across the 16-bit wrap", 65534, 1, "68 04 01 00 02 00", false, 1},
        {"I-frame N(R) = V(S)", 0, 2, iFrameHex(0, 2), false, 2},
        {"I-frame acknowledges only what its N(R) covers", 0, 2, iFrameHex(0, 0), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startDataTransfer();
        // Set after startDataTransfer, so that these values are the ones in force when the frame
        // arrives.
        A::ackSeq(*h) = c.ackSeq;
        A::sendSeq(*h) = c.sendSeq;
        A::iFramePending(*h) = true;
        feed(c.frame, T0);
        EXPECT_FALSE(closed());
        EXPECT_EQ(A::iFramePending(*h), c.pendingAfter);
        EXPECT_EQ(A::ackSeq(*h), c.ackSeqAfter);
        TearDown();
    }
}

TEST_F(ApciReceive, ArbitraryStreamNeverGrowsTheBufferOrCrashes) {
    // The fixed seed lets a failing round be repeated.
    std::mt19937 rng(104);
    std::uniform_int_distribution<int> octet(0, 255), chunk(1, 1024), kind(0, 3);
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 3000; ++round) {
        bytes.resize(static_cast<std::size_t>(chunk(rng)));
        const int k = kind(rng);
        for (uint8_t& b : bytes) {
            // Mostly start octets and small lengths, so that many frames get cut.
            const int r = octet(rng);
            // In three of four chunks, on average, r below 64 becomes a start octet, r from 64 to
            // 127 becomes a length of 0 to 31 (100 gives 4), and higher values stay as they are.
            b = static_cast<uint8_t>(k == 0 ? r : (r < 64 ? 0x68 : (r < 128 ? r & 0x1F : r)));
        }
        std::vector<uint8_t>& rx = A::rxBuffer(*h);
        rx.insert(rx.end(), bytes.begin(), bytes.end());
        A::processRxBuffer(*h, T0);
        // A rest as long as the longest APDU would hold a complete frame and should have been cut,
        // so a longer one means the buffer can grow.
        ASSERT_LT(A::rxBuffer(*h).size(), ApciCodec::MAX_CUT_APDU_SIZE);
        if (closed()) connectPair();
        // Replies are read in each round, as unread ones would pile up in the socket buffer until
        // a send failed.
        sent();
        drainLogQueue();
    }
}

}  // namespace
