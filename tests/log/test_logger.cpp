// The logger's output as a reader of standard output sees it: exact lines,
// colours on a terminal only, the ring's drop rule, the level filter, and
// what init/shutdown write when.
#include "log/Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaptureFd.h"

namespace {

using Clock = std::chrono::system_clock;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string idText(std::thread::id id) {
    std::ostringstream os;
    os << id;
    return os.str();
}

void setTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Reads what is available on `fd` until it stays quiet for a moment.
std::string drainFd(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Every test starts with the logging thread stopped, the ring empty, the
// level at DEBUG and the clock read in UTC.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        Logger::shutdown();
        Logger::LogMessage m;
        while (Logger::dequeue(m)) {
        }
        Logger::setLevel(Logger::DEBUG);
        Logger::setQueueSize(Logger::MAX_QUEUE_SIZE);
        setTimeZone("UTC");
    }

    // Runs `body` with the logging thread started and stdout redirected to a
    // file; shutdown() has returned when the text is read.
    template <class F>
    static std::string runCaptured(F body) {
        CaptureFd capture(1);
        Logger::init();
        body();
        Logger::shutdown();
        return capture.text();
    }

    static Logger::LogMessage message(Logger::Level level, std::time_t utcSecond, const char* text) {
        Logger::LogMessage m;
        m.level = level;
        m.threadId = std::this_thread::get_id();
        m.timestamp = Clock::from_time_t(utcSecond) + std::chrono::milliseconds(999);
        std::snprintf(m.text, sizeof(m.text), "%s", text);
        return m;
    }
};

constexpr std::time_t NOON_1_MAY_2024_UTC = 1714564800;

TEST_F(LoggerTest, LinesCarryLocalTimeModuleLevelAndThreadId) {
    struct Case {
        Logger::Level level;
        std::time_t second;
        const char* text;
        const char* expectedPrefix;
    };
    // Out-of-order and repeated seconds check that a cached time stamp is
    // never reused for another second.
    const std::vector<Case> cases = {
        {Logger::INFO, NOON_1_MAY_2024_UTC, "hello", "[2024-05-01 12:00:00] [IEC104Master] [INFO] "},
        {Logger::DEBUG, NOON_1_MAY_2024_UTC, "same second", "[2024-05-01 12:00:00] [IEC104Master] [DEBUG] "},
        {Logger::WARN, NOON_1_MAY_2024_UTC + 1, "next second", "[2024-05-01 12:00:01] [IEC104Master] [WARN] "},
        {Logger::ERROR, NOON_1_MAY_2024_UTC, "back again", "[2024-05-01 12:00:00] [IEC104Master] [ERROR] "},
        {static_cast<Logger::Level>(7), NOON_1_MAY_2024_UTC + 86400, "odd level",
         "[2024-05-02 12:00:00] [IEC104Master] [UNK] "},
        {static_cast<Logger::Level>(-1), NOON_1_MAY_2024_UTC, "%d not a format", "[2024-05-01 12:00:00] [IEC104Master] [UNK] "},
    };
    const std::string out = runCaptured([&] {
        for (const Case& c : cases) ASSERT_TRUE(Logger::enqueue(message(c.level, c.second, c.text)));
    });
    const std::vector<std::string> lines = splitLines(out);
    ASSERT_EQ(lines.size(), cases.size()) << out;
    const std::string tid = "[TID:" + idText(std::this_thread::get_id()) + "] ";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(lines[i], cases[i].expectedPrefix + tid + cases[i].text);
    }
}

TEST_F(LoggerTest, TimeIsLocalAndFollowsTheZoneOfEachRun) {
    // POSIX zone strings: "XYZ-2" is two hours east of UTC.
    const std::vector<std::pair<const char*, const char*>> zones = {
        {"UTC", "[2024-05-01 12:00:00]"},
        {"XYZ-2", "[2024-05-01 14:00:00]"},
        {"XYZ+11", "[2024-05-01 01:00:00]"},
    };
    for (const auto& [zone, stamp] : zones) {
        SCOPED_TRACE(zone);
        setTimeZone(zone);
        const std::string out =
            runCaptured([] { Logger::enqueue(message(Logger::INFO, NOON_1_MAY_2024_UTC, "t")); });
        EXPECT_EQ(out.rfind(stamp, 0), 0u) << out;
    }
}

TEST_F(LoggerTest, LogStampsTheCallersThreadAndCurrentTime) {
    const std::time_t before = std::time(nullptr);
    std::string workerId;
    const std::string out = runCaptured([&] {
        std::thread worker([&] {
            workerId = idText(std::this_thread::get_id());
            Logger::log(Logger::INFO, "value %d of %s", 42, "x");
        });
        worker.join();
    });
    const std::time_t after = std::time(nullptr);
    const std::vector<std::string> lines = splitLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    const std::string rest = " [IEC104Master] [INFO] [TID:" + workerId + "] value 42 of x";
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S]", &tm);
        matched = lines[0] == stamp + rest;
    }
    EXPECT_TRUE(matched) << lines[0];
}

TEST_F(LoggerTest, LongTextIsCutTo511Characters) {
    const std::string longText(600, 'x');
    Logger::LogMessage unterminated = message(Logger::INFO, NOON_1_MAY_2024_UTC, "");
    std::memset(unterminated.text, 'y', sizeof(unterminated.text));  // no terminating zero

    const std::string out = runCaptured([&] {
        Logger::log(Logger::INFO, "%s", longText.c_str());
        Logger::log(Logger::INFO, "%.505s%d", longText.c_str(), 1234567);  // cut inside the number
        Logger::enqueue(unterminated);
    });
    const std::vector<std::string> lines = splitLines(out);
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::string> expected = {std::string(511, 'x'), std::string(505, 'x') + "123456",
                                               std::string(511, 'y')};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t textStart = lines[i].find("] ", lines[i].find("[TID:")) + 2;
        EXPECT_EQ(lines[i].substr(textStart), expected[i]);
    }
}

TEST_F(LoggerTest, FullRingKeepsTheFirst8191AndDropsTheRest) {
    const uint64_t droppedBefore = Logger::droppedCount();
    for (int i = 0; i < 10000; ++i) Logger::log(Logger::DEBUG, "msg %d", i);
    EXPECT_EQ(Logger::droppedCount() - droppedBefore, 10000u - 8191u);

    std::vector<std::string> lines = splitLines(runCaptured([] {}));
    // After the kept messages, the logging thread says how many were lost.
    ASSERT_EQ(lines.size(), 8192u);
    EXPECT_NE(lines.back().find("] [WARN] [TID:"), std::string::npos) << lines.back();
    EXPECT_EQ(lines.back().substr(lines.back().rfind("] ") + 2), "Log queue full: 1809 messages dropped");
    lines.pop_back();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string tail = "] msg " + std::to_string(i);
        if (lines[i].size() < tail.size() || lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) != 0) {
            FAIL() << "line " << i << ": " << lines[i];
        }
    }
    // Once drained, the ring takes messages again.
    EXPECT_EQ(splitLines(runCaptured([] { Logger::log(Logger::INFO, "again"); })).size(), 1u);
}

TEST_F(LoggerTest, ALargerQueueKeepsThatManyAndTheDefaultComesBack) {
    for (const std::size_t wrong : {std::size_t(0), std::size_t(4096), std::size_t(8193), std::size_t(12288),
                                    Logger::MAX_QUEUE_SIZE_LIMIT * 2}) {
        EXPECT_FALSE(Logger::setQueueSize(wrong)) << wrong;
        EXPECT_EQ(Logger::queueSize(), Logger::MAX_QUEUE_SIZE) << wrong;
    }
    struct Case {
        std::size_t slots;
        int logged;
    };
    for (const Case c : {Case{65536, 70000}, Case{Logger::MAX_QUEUE_SIZE, 10000}}) {
        SCOPED_TRACE(c.slots);
        ASSERT_TRUE(Logger::setQueueSize(c.slots));
        EXPECT_EQ(Logger::queueSize(), c.slots);
        const uint64_t dropped0 = Logger::droppedCount();
        for (int i = 0; i < c.logged; ++i) Logger::log(Logger::DEBUG, "msg %d", i);
        const uint64_t kept = c.slots - 1;
        EXPECT_EQ(Logger::droppedCount() - dropped0, c.logged - kept);
        // While messages wait, or while the logging thread runs, the size stays.
        EXPECT_FALSE(Logger::setQueueSize(c.slots == 65536 ? Logger::MAX_QUEUE_SIZE : 65536));
        std::vector<std::string> lines = splitLines(runCaptured([&] {
            EXPECT_FALSE(Logger::setQueueSize(c.slots == 65536 ? Logger::MAX_QUEUE_SIZE : 65536));
        }));
        ASSERT_EQ(lines.size(), kept + 1);
        EXPECT_EQ(lines.back().substr(lines.back().rfind("] ") + 2),
                  "Log queue full: " + std::to_string(c.logged - kept) + " messages dropped");
        for (std::size_t i = 0; i < kept; i += 997) {
            const std::string tail = "] msg " + std::to_string(i);
            ASSERT_EQ(lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail), 0) << lines[i];
        }
    }
}

TEST_F(LoggerTest, LevelBelowThresholdNeverReachesTheRing) {
    Logger::setLevel(Logger::WARN);
    Logger::log(Logger::DEBUG, "d");
    Logger::log(Logger::INFO, "i");
    Logger::log(Logger::WARN, "w");
    Logger::log(Logger::ERROR, "e");

    std::vector<std::pair<Logger::Level, std::string>> queued;
    for (Logger::LogMessage m; Logger::dequeue(m);) queued.emplace_back(m.level, m.text);
    const std::vector<std::pair<Logger::Level, std::string>> expected = {{Logger::WARN, "w"}, {Logger::ERROR, "e"}};
    EXPECT_EQ(queued, expected);

    // A filtered message does not even count as dropped when the ring is full.
    for (std::size_t i = 0; i < Logger::MAX_QUEUE_SIZE - 1; ++i) Logger::log(Logger::ERROR, "fill");
    const uint64_t dropped = Logger::droppedCount();
    Logger::log(Logger::INFO, "filtered");
    EXPECT_EQ(Logger::droppedCount(), dropped);
}

TEST_F(LoggerTest, ColoursOnlyOnATerminal) {
    struct Case {
        Logger::Level level;
        const char* colour;
    };
    const std::vector<Case> cases = {{Logger::DEBUG, "\x1b[36m"},
                                     {Logger::INFO, "\x1b[32m"},
                                     {Logger::WARN, "\x1b[33m"},
                                     {Logger::ERROR, "\x1b[31m"},
                                     {static_cast<Logger::Level>(9), ""}};
    auto logAll = [&] {
        for (const Case& c : cases) Logger::log(c.level, "level %d", static_cast<int>(c.level));
    };

    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);  // no "\n" -> "\r\n" translation
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    std::fflush(stdout);
    const int savedStdout = dup(1);
    dup2(slave, 1);
    Logger::init();
    logAll();
    Logger::shutdown();
    dup2(savedStdout, 1);
    close(savedStdout);
    close(slave);
    const std::vector<std::string> onTerminal = splitLines(drainFd(master));
    close(master);

    const std::vector<std::string> redirected = splitLines(runCaptured(logAll));

    ASSERT_EQ(onTerminal.size(), cases.size());
    ASSERT_EQ(redirected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string plain = redirected[i];
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
        const std::string colour = cases[i].colour;
        const std::string reset = colour.empty() ? "" : "\x1b[0m";
        const std::string& line = onTerminal[i];
        ASSERT_GE(line.size(), colour.size() + reset.size());
        EXPECT_EQ(line.substr(0, colour.size()), colour);
        EXPECT_EQ(line.substr(line.size() - reset.size()), reset);
        // Between the escapes is the same line as in the file, up to the time.
        const std::string inner = line.substr(colour.size(), line.size() - colour.size() - reset.size());
        EXPECT_EQ(inner.substr(21), plain.substr(21));
    }
}

// A test expander: the payload twice over, cut at `cap`.
std::size_t twice(const char* payload, std::size_t length, char* out, std::size_t cap) {
    std::size_t n = 0;
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < length && n < cap; ++i) out[n++] = payload[i];
    return n;
}

// Lines whose text the logging thread builds come out exactly as the same
// texts queued as text: the same lines, order, time stamp, cut, level filter
// and drop count, through the logging thread and through dequeue.
TEST_F(LoggerTest, LinesBuiltByTheLoggingThreadAreThoseQueuedAsText) {
    const std::string longPayload(Logger::MAX_LOG_LENGTH, 'p');  // expands to 1024 characters, cut to 511
    const std::vector<std::string> payloads = {"abc", "", longPayload};
    std::vector<Logger::QueuedLine> deferred;
    std::vector<std::string> texts;
    for (const std::string& p : payloads) {
        deferred.push_back({p.data(), p.size(), &twice});
        deferred.push_back({"plain", 5, nullptr});
        texts.push_back((p + p).substr(0, Logger::MAX_LOG_LENGTH - 1));
        texts.push_back("plain");
    }
    std::vector<const char*> textPtrs;
    std::vector<std::size_t> lengths;
    for (const std::string& t : texts) textPtrs.push_back(t.c_str()), lengths.push_back(t.size());
    const Clock::time_point when = Clock::from_time_t(NOON_1_MAY_2024_UTC) + std::chrono::milliseconds(5);

    const std::string viaLines = runCaptured([&] {
        Logger::logLinesAt(Logger::DEBUG, when, deferred.data(), deferred.size());
        Logger::logLinesAt(Logger::INFO, when, deferred.data(), 2);
    });
    const std::string viaTexts = runCaptured([&] {
        Logger::logTextsAt(Logger::DEBUG, when, textPtrs.data(), lengths.data(), textPtrs.size());
        Logger::logTextsAt(Logger::INFO, when, textPtrs.data(), lengths.data(), 2);
    });
    EXPECT_EQ(splitLines(viaLines).size(), deferred.size() + 2);
    EXPECT_EQ(viaLines, viaTexts);

    // Taken without the logging thread: the text, not the payload.
    Logger::setLevel(Logger::INFO);
    Logger::logLinesAt(Logger::DEBUG, when, deferred.data(), deferred.size());  // filtered
    Logger::logLinesAt(Logger::INFO, when, deferred.data(), deferred.size());
    std::vector<std::string> taken;
    for (Logger::LogMessage m; Logger::dequeue(m);) taken.emplace_back(m.text);
    EXPECT_EQ(taken, texts);

    // A full ring keeps what fits and counts the rest, as for text.
    for (std::size_t i = 0; i < Logger::MAX_QUEUE_SIZE - 2; ++i) Logger::log(Logger::ERROR, "fill");
    const uint64_t dropped = Logger::droppedCount();
    Logger::logLinesAt(Logger::INFO, when, deferred.data(), deferred.size());
    EXPECT_EQ(Logger::droppedCount() - dropped, deferred.size() - 1);
    const std::vector<std::string> lines = splitLines(runCaptured([] {}));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].substr(lines[lines.size() - 2].rfind("] ") + 2), "abcabc");
}

TEST_F(LoggerTest, RingHoldsItsCountOfMessagesWhateverTheirLength) {
    // A message occupies the room its text needs; the number of messages,
    // not their octets, decides what is dropped, also when the stored
    // records wrap past the end of the ring's storage.
    const std::string longest(Logger::MAX_LOG_LENGTH - 1, 'x');
    const std::string longPayload(Logger::MAX_LOG_LENGTH, 'p');
    struct Case {
        const char* what;
        std::size_t length;  // of the text; each message starts with its number
        bool payload;        // queued as a payload that the logging thread expands
    };
    const Case cases[] = {{"empty text", 0, false}, {"short text", 20, false}, {"longest text", 511, false},
                          {"longest payload", Logger::MAX_LOG_LENGTH, true}};
    const Clock::time_point when = Clock::from_time_t(NOON_1_MAY_2024_UTC);
    auto queue = [&](const Case& c, int number) {
        std::string text = std::to_string(number) + " " + (c.payload ? longPayload : longest);
        text.resize(std::max(c.length, std::to_string(number).size()));
        const Logger::QueuedLine line{text.data(), text.size(), c.payload ? &twice : nullptr};
        Logger::logLinesAt(Logger::INFO, when, &line, 1);
        return c.payload ? (text + text).substr(0, Logger::MAX_LOG_LENGTH - 1) : text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected;
        int number = 0;
        const uint64_t dropped0 = Logger::droppedCount();
        for (; number < 9000; ++number) {
            const std::string text = queue(c, number);
            if (number < 8191) expected.push_back(text);
        }
        EXPECT_EQ(Logger::droppedCount() - dropped0, 9000u - 8191u);
        // Half taken, the ring filled up again: the new records go round the end.
        std::vector<std::string> taken;
        Logger::LogMessage m;
        for (int i = 0; i < 5000 && Logger::dequeue(m); ++i) taken.emplace_back(m.text);
        for (int i = 0; i <= 5000; ++i, ++number) {
            const std::string text = queue(c, number);
            if (i < 5000) expected.push_back(text);
        }
        EXPECT_EQ(Logger::droppedCount() - dropped0, 9000u - 8191u + 1u);
        while (Logger::dequeue(m)) taken.emplace_back(m.text);
        ASSERT_EQ(taken.size(), expected.size());
        for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], expected[i]) << "message " << i;
    }
    // The logging thread's report of the drops, so that no later test sees it.
    EXPECT_EQ(splitLines(runCaptured([] {})).size(), 1u);
}

TEST_F(LoggerTest, ShutdownWritesEverythingLoggedBeforeIt) {
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 1000;  // all of them fit in the ring even if none is written yet
    std::vector<std::string> ids(THREADS);
    const std::string out = runCaptured([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([t, &ids] {
                ids[t] = idText(std::this_thread::get_id());
                for (int i = 0; i < PER_THREAD; ++i) Logger::log(Logger::INFO, "t%d %d", t, i);
            });
        }
        for (auto& w : workers) w.join();
        Logger::log(Logger::INFO, "last");
    });
    const std::vector<std::string> lines = splitLines(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * PER_THREAD + 1));
    EXPECT_NE(lines.back().find("] last"), std::string::npos);

    // Each thread's lines are complete, in its order, with its own id.
    std::vector<int> next(THREADS, 0);
    for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
        const std::string& line = lines[n];
        const std::size_t tidAt = line.find("[TID:");
        ASSERT_NE(tidAt, std::string::npos) << line;
        const std::size_t textAt = line.find("] ", tidAt);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + textAt + 2, "t%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_EQ(line.substr(tidAt + 5, textAt - tidAt - 5), ids[t]) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
}

TEST_F(LoggerTest, BurstsThatEmptyTheRingLoseAndMixNothing) {
    // Between bursts the logging thread catches up and starts the ring again
    // at its first slot; after a quiet second it gives the pages of the
    // bursts back: no line may be lost, doubled, mixed with another or cut.
    constexpr int THREADS = 4;
    constexpr int BURSTS = 30;
    constexpr int PER_BURST = 250;  // far past the slots that stay resident
    const uint64_t dropped0 = Logger::droppedCount();
    const std::string out = runCaptured([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([t] {
                for (int b = 0, i = 0; b < BURSTS; ++b) {
                    for (int k = 0; k < PER_BURST; ++k, ++i) Logger::log(Logger::INFO, "t%d %d end", t, i);
                    // Now and then quiet for long enough that the pages of the bursts are given back.
                    std::this_thread::sleep_for(std::chrono::milliseconds(b % 10 == 9 && b + 1 < BURSTS ? 1300 : 2));
                }
            });
        }
        for (auto& w : workers) w.join();
    });
    const std::vector<std::string> lines = splitLines(out);
    const uint64_t dropped = Logger::droppedCount() - dropped0;
    EXPECT_EQ(lines.size() + dropped, static_cast<std::size_t>(THREADS * BURSTS * PER_BURST));
    std::vector<int> last(THREADS, -1);
    for (const std::string& line : lines) {
        const std::size_t textAt = line.find("] ", line.find("[TID:"));
        ASSERT_NE(textAt, std::string::npos) << line;
        int t = -1, i = -1;
        char end[4] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + textAt + 2, "t%d %d %3s", &t, &i, end), 3) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_STREQ(end, "end") << line;
        EXPECT_GT(i, last[t]) << line;
        last[t] = i;
    }
    if (dropped == 0) {
        for (int t = 0; t < THREADS; ++t) EXPECT_EQ(last[t], BURSTS * PER_BURST - 1);
    }
}

TEST_F(LoggerTest, InitAfterShutdownWritesWhatWasQueuedInBetweenFirst) {
    CaptureFd capture(1);
    Logger::init();
    Logger::log(Logger::INFO, "first run");
    Logger::shutdown();
    Logger::log(Logger::INFO, "while stopped");
    Logger::init();
    Logger::log(Logger::INFO, "second run");
    Logger::LogMessage stolen;
    EXPECT_FALSE(Logger::dequeue(stolen)) << "a second consumer beside the logging thread";
    Logger::shutdown();
    const std::vector<std::string> lines = splitLines(capture.text());
    ASSERT_EQ(lines.size(), 3u);
    const char* expected[] = {"first run", "while stopped", "second run"};
    for (int i = 0; i < 3; ++i) {
        const std::string tail = std::string("] ") + expected[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
}

// A standard output that nobody reads must cost callers dropped messages,
// never a wait: the logging thread is stuck in write, not holding the queue.
TEST_F(LoggerTest, StalledOutputDropsMessagesInsteadOfBlockingCallers) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    const int savedStdout = dup(1);
    dup2(fds[1], 1);
    Logger::init();

    constexpr int COUNT = 30000;  // far more than pipe, write buffer and ring hold
    const uint64_t droppedBefore = Logger::droppedCount();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread caller([&] {
        for (int i = 0; i < COUNT; ++i) Logger::log(Logger::INFO, "stalled %d", i);
        done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

    // Read the pipe so the logging thread can finish, whatever happened above.
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    });
    caller.join();
    Logger::shutdown();
    dup2(savedStdout, 1);
    close(savedStdout);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    ASSERT_TRUE(returned) << "log() waited for a stalled standard output";
    const uint64_t dropped = Logger::droppedCount() - droppedBefore;
    EXPECT_GT(dropped, 0u);
    // What was kept is written complete and in order; the drop reports
    // among the lines account for every message lost.
    std::vector<std::string> lines;
    uint64_t reported = 0;
    for (const std::string& line : splitLines(out)) {
        const std::size_t at = line.find("] Log queue full: ");
        if (at == std::string::npos) {
            lines.push_back(line);
            continue;
        }
        EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
        reported += std::strtoull(line.c_str() + at + 18, nullptr, 10);
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(lines.size() + dropped, static_cast<std::size_t>(COUNT));
    int previous = -1;
    for (const std::string& line : lines) {
        const std::size_t at = line.rfind("] stalled ");
        ASSERT_NE(at, std::string::npos) << line;
        const int i = std::atoi(line.c_str() + at + 10);
        ASSERT_GT(i, previous) << line;
        previous = i;
    }
}

}  // namespace
