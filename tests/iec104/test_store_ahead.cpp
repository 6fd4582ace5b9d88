// A received I-frame's values are stored before its log lines are queued;
// the lines themselves keep their texts and their order: the frame dump,
// the sequence lines, then what the parse logs (a rejection or "Tag Not
// Found"), then the acknowledgement line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LinkFixture.h"

namespace {

using StoreAhead = LinkFixture;

std::string hexByte(uint8_t v) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

// I-frame N(S) = ns (below 128) with one type 13 ASDU: cause `cot`, common
// address `ca`, objects at the given IOAs (one octet each), value 2.5 (00 00 20 40).
std::string floatFrame(const std::vector<int>& ioas, const char* type = "0D", const char* cot = "03",
                       const char* ca = "01 00", int ns = 0) {
    std::string body = std::string(type) + " " + hexByte(static_cast<uint8_t>(ioas.size())) + " " + cot + " 00 " + ca;
    for (int ioa : ioas) body += " " + hexByte(static_cast<uint8_t>(ioa)) + " 00 00 00 00 20 40 00";
    const std::size_t octets = 4 + hexBytes(body).size();
    return "68 " + hexByte(static_cast<uint8_t>(octets)) + " " + hexByte(static_cast<uint8_t>(ns << 1)) + " 00 00 00 " +
           body;
}

// The lines after the frame dump, which must come first.
std::vector<std::string> linesAfterDump(std::vector<std::string> lines) {
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front().rfind("DEBUG [RTU1] RX frame: 68 ", 0), 0u) << lines.front();
    lines.erase(lines.begin());
    return lines;
}

const std::string RECEIVED = "DEBUG [RTU1] Received I frame and local recived frame sequence no 1";
const std::string FIRST = "DEBUG [RTU1] First Unackowledge frame received";

}  // namespace

TEST_F(StoreAhead, LinesKeepTheirPlaceAndValuesTheirRule) {
    struct Case {
        const char* name;
        std::string frame;
        std::vector<std::string> parseLines;  // between the sequence lines and the end
        bool stored;                          // tag F1 (IOA 1) holds 2.5 afterwards
    };
    const std::vector<Case> cases = {
        {"every object found", floatFrame({1}), {}, true},
        {"unknown addresses, before and after a known one", floatFrame({7, 1, 9}),
         {"DEBUG Tag Not Found", "DEBUG Tag Not Found"}, true},
        {"unsupported type", floatFrame({1}, "02"), {"ERROR Unsupported Type ID: 2"}, false},
        {"negative confirmation", floatFrame({1}, "0D", "43"),
         {"ERROR P/N bit set ( negative confirmation ) for Type ID: 13"}, false},
        {"cause not allowed", floatFrame({1}, "0D", "06"), {"ERROR Wrong COT : 6 for Type ID: 13"}, false},
        {"another station", floatFrame({1}, "0D", "03", "02 00"),
         {"ERROR [RTU1] Wrong Common Address : 2 (expected 1) for Type ID: 13"}, false},
        {"ASDU shorter than its data unit identifier", "68 08 00 00 00 00 0D 01 03 00", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        startDataTransfer();
        A::recvSeq(*h) = 0;
        A::ackPending(*h) = false;
        tags->getTagByIOA(1)->value.store(0.0);
        drainLogQueue();
        feed(c.frame, T0);
        std::vector<std::string> want = {RECEIVED, FIRST};
        want.insert(want.end(), c.parseLines.begin(), c.parseLines.end());
        EXPECT_EQ(linesAfterDump(drainLogQueue()), want);
        EXPECT_EQ(tags->getTagByIOA(1)->value.load(), c.stored ? 2.5 : 0.0);
    }
}

TEST_F(StoreAhead, AcknowledgementLineFollowsTheParseLines) {
    // Eight I-frames in one chunk, the last with an unknown address: its
    // "Tag Not Found" comes before the acknowledgement line, as before.
    startDataTransfer();
    std::string chunk;
    for (int i = 0; i < 7; ++i) chunk += floatFrame({1}, "0D", "03", "01 00", i) + " ";
    chunk += floatFrame({1, 5}, "0D", "03", "01 00", 7);
    feed(chunk, T0);
    const std::vector<std::string> lines = drainLogQueue();
    ASSERT_GE(lines.size(), 4u);
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "DEBUG [RTU1] Received I frame and local recived frame sequence no 8", "DEBUG Tag Not Found",
                        "DEBUG [RTU1] W frames received, Send S frame , Recived Sq: 8"}));
    EXPECT_EQ(countContaining(lines, "] RX frame: "), 8);
    EXPECT_EQ(sent(), "68 04 01 00 10 00");
}

TEST(StoreAheadLines, FrameLinesOfAnyConnectionNameAreThoseOfPrintf) {
    // The dump and the sequence line are built without printf; with a name
    // that pushes them past 511 characters they are cut exactly where the
    // logger cuts a formatted line.
    const std::vector<std::size_t> nameLengths = {0, 4, 440, 455, 600};
    for (std::size_t length : nameLengths) {
        SCOPED_TRACE(length);
        Logger::shutdown();
        drainLogQueue();
        MasterInfo info;
        info.name = std::string(length, 'N');
        info.tagManager = std::make_shared<TagManager>();
        info.slaveAddress = 1;
        ClientHandler h(std::move(info));
        // Data transfer started, and the frame's N(S) = 12344 is the one expected.
        ClientHandlerTestAccess::startDtConfirmed(h) = true;
        ClientHandlerTestAccess::recvSeq(h) = 12344;
        const std::vector<uint8_t> frame = hexBytes("68 12 70 60 00 00 0D 01 03 00 01 00 01 00 00 00 00 80 3F 00");
        ClientHandlerTestAccess::handleIncomingFrame(h, frame);
        const std::vector<std::string> lines = drainLogQueue();
        ASSERT_GE(lines.size(), 2u);
        char want[Logger::MAX_LOG_LENGTH];
        std::snprintf(want, sizeof want, "[%s] Received I frame and local recived frame sequence no %d",
                      std::string(length, 'N').c_str(), 12345);
        EXPECT_EQ(lines[1], std::string("DEBUG ") + want);
        std::string dump = "[" + std::string(length, 'N') + "] RX frame: ";
        EXPECT_EQ(lines[0].substr(0, std::min<std::size_t>(dump.size(), 511) + 6), "DEBUG " + dump.substr(0, 511));
        EXPECT_LE(lines[0].size(), 511u + 6);
    }
}

TEST_F(StoreAhead, DumpPrecedesTheLineOfAFrameTheLinkRefuses) {
    // N(R) 5 acknowledges frames never sent: the close's line follows the
    // frame dump, and no value reaches the tags.
    A::startDtConfirmed(*h) = true;
    tags->getTagByIOA(1)->value.store(0.0);
    drainLogQueue();
    feed("68 12 00 00 0A 00 0D 01 03 00 01 00 01 00 00 00 00 20 40 00", T0);
    const std::vector<std::string> lines = drainLogQueue();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("DEBUG [RTU1] RX frame: 68 12 00 00 0A 00 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ERROR [RTU1] Received N(R) 5", 0), 0u) << lines[1];
    EXPECT_EQ(countContaining(lines, "Received I frame"), 0);
    EXPECT_EQ(tags->getTagByIOA(1)->value.load(), 0.0);
    EXPECT_TRUE(closed());
}
