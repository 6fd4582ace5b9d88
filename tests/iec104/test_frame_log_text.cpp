// The frame line of the log is built in one pass instead of through printf;
// it must be exactly what printf-style formatting gives, also where the
// logger's limit cuts it (inside an octet's text, inside the name, or before
// the newline).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "iec104/ApciCodec.h"
#include "log/Logger.h"

namespace {

std::string viaPrintf(const std::string& name, const std::vector<uint8_t>& frame) {
    std::vector<char> dump(3 * frame.size() + 1);
    ApciCodec::hexDump(frame.data(), frame.size(), dump.data(), dump.size());
    char text[Logger::MAX_LOG_LENGTH];
    const int n = std::snprintf(text, sizeof text, "[%s] RX frame: %s\n", name.c_str(), dump.data());
    return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

TEST(FrameLogText, SameAsPrintfAtEveryCut) {
    std::vector<uint8_t> frame(257);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 0x68);
    // Lengths around the points where the limit falls inside an octet, on its
    // blank, and just before the newline, with names short and long.
    for (std::size_t nameLength : {0, 1, 6, 15, 16, 17, 480, 491, 492, 493, 494, 495, 510, 511, 600}) {
        const std::string name(nameLength, 'N');
        for (std::size_t length : {0, 1, 2, 6, 12, 100, 162, 163, 164, 165, 166, 170, 171, 252, 257}) {
            SCOPED_TRACE("name " + std::to_string(nameLength) + ", frame " + std::to_string(length));
            char out[Logger::MAX_LOG_LENGTH];
            const std::size_t n = ApciCodec::frameLogText(name.c_str(), "] RX frame: ", frame.data(), length, out,
                                                          Logger::MAX_LOG_LENGTH - 1);
            const std::vector<uint8_t> part(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
            ASSERT_EQ(std::string(out, n), viaPrintf(name, part));
        }
    }
}

// Queued as a payload, the line's text is built later by the logging thread:
// it must be the same text at every cut, and the payload must fit a log
// record; a name too long for that gives no payload (the text is queued instead).
TEST(FrameLogText, PayloadExpandsToTheSameTextAtEveryCut) {
    std::vector<uint8_t> frame(257);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 0x68);
    constexpr std::size_t CAP = Logger::MAX_LOG_LENGTH - 1;
    for (std::size_t nameLength : {0, 1, 6, 15, 16, 17, 300, 378, 379, 380, 381, 480, 491, 492, 493, 494, 495, 510,
                                   511, 600}) {
        const std::string name(nameLength, 'N');
        for (std::size_t length : {0, 1, 2, 6, 12, 100, 162, 163, 164, 165, 166, 170, 171, 252, 257}) {
            SCOPED_TRACE("name " + std::to_string(nameLength) + ", frame " + std::to_string(length));
            char text[Logger::MAX_LOG_LENGTH];
            const std::size_t n =
                ApciCodec::frameLogText(name.c_str(), "] RX frame: ", frame.data(), length, text, CAP);
            char payload[Logger::MAX_LOG_LENGTH];
            const std::size_t p = ApciCodec::frameLogPayload(name.c_str(), "] RX frame: ", frame.data(), length, CAP,
                                                             payload, sizeof payload);
            if (p == 0) {
                // Only a name that leaves too little room for the octets shown.
                EXPECT_GT(nameLength, 300u);
                continue;
            }
            ASSERT_LE(p, sizeof payload);
            char out[Logger::MAX_LOG_LENGTH];
            const std::size_t m = ApciCodec::frameLogTextFromPayload(payload, p, out, CAP);
            ASSERT_EQ(std::string(out, m), std::string(text, n));
        }
    }
}

}  // namespace
