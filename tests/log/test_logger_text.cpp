// logText queues prebuilt text as log("%s") would: the same cut at the
// message limit and at a zero character, and the same level filter.
#include <gtest/gtest.h>

#include <string>

#include "log/Logger.h"

namespace {

std::vector<std::string> takeTexts() {
    std::vector<std::string> out;
    Logger::LogMessage m;
    while (Logger::dequeue(m)) out.push_back(std::string(Logger::levelToStr(m.level)) + " " + m.text);
    return out;
}

TEST(LoggerText, QueuesWhatLogWithPercentSWouldQueue) {
    Logger::shutdown();
    takeTexts();
    Logger::setLevel(Logger::INFO);
    const std::string longText(600, 'x');
    const std::string withZero("before\0after", 12);
    for (const std::string& t : {std::string("short\n"), longText, withZero}) {
        Logger::logText(Logger::INFO, t.data(), t.size());
        Logger::log(Logger::INFO, "%s", t.c_str());
    }
    Logger::logText(Logger::DEBUG, "filtered", 8);
    // A length shorter than the text: only that much.
    Logger::logText(Logger::WARN, "abcdef", 3);
    Logger::setLevel(Logger::DEBUG);

    const std::vector<std::string> q = takeTexts();
    ASSERT_EQ(q.size(), 7u);
    for (std::size_t i = 0; i < 6; i += 2) EXPECT_EQ(q[i], q[i + 1]);
    EXPECT_EQ(q[2].size(), 5 + Logger::MAX_LOG_LENGTH - 1);
    EXPECT_EQ(q[4], "INFO before");
    EXPECT_EQ(q[6], "WARN abc");
}

}  // namespace
