// The plug-in as a host uses it, started and stopped over and over against
// simulated outstations on 127.0.0.1: nothing may accumulate across runs,
// and host threads reading meanwhile never see a value of another tag.
#include <cmath>
#include <cstdio>
#include <fcntl.h>

#include "FaultSupport.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

using namespace fault;

// The driver prints lifecycle lines and its logger writes every frame to
// standard output; hundreds of runs of that are sent to /dev/null.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_ = -1;
};

class DriverCycles : public ::testing::Test {
protected:
    static constexpr int STATIONS = 2;
    static constexpr int TAGS_PER_STATION = 5;

    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        std::vector<TestConnection> connections;
        std::vector<TestTag> tags;
        for (int s = 0; s < STATIONS; ++s) {
            StationConfig c;
            for (int t = 0; t < TAGS_PER_STATION; ++t) c.points.push_back(floatPoint(IOA0 + t, valueOf(s, t, 0)));
            std::string error;
            st.push_back(sim.addStation(c, &error));
            ASSERT_GE(st.back(), 0) << error;
            connections.push_back({s + 1, "S" + std::to_string(s), "127.0.0.1", sim.port(st.back())});
            for (int t = 0; t < TAGS_PER_STATION; ++t)
                tags.push_back({"S" + std::to_string(s) + "T" + std::to_string(t), "FI", s + 1, IOA0 + t});
        }
        ASSERT_TRUE(sim.start());
        config = std::make_unique<TempFile>(configXml(connections, tags));
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        sim.stop();
    }

    // Host index of station s, tag t, and the values it is ever sent: the
    // thousands name the tag, so a value under another index is a mix-up.
    static int indexOf(int s, int t) { return s * TAGS_PER_STATION + t; }
    static double valueOf(int s, int t, int n) { return indexOf(s, t) * 1000.0 + n % 1000; }
    static bool belongsTo(double value, int index) {
        return value == 0.0 || (value >= 0.0 && std::floor(value / 1000.0) == index);
    }

    bool allHold(int n) {
        ExternTagData d{};
        for (int s = 0; s < STATIONS; ++s)
            for (int t = 0; t < TAGS_PER_STATION; ++t)
                if (!host.readTagDataByIndex(indexOf(s, t), d) || d.value != valueOf(s, t, n)) return false;
        return true;
    }
    void waitForStationsIdle() {
        waitFor(
            [&] {
                for (int s : st)
                    if (sim.stats(s).connected) return false;
                return true;
            },
            5s);
    }
    void setAll(int n) {
        for (int s = 0; s < STATIONS; ++s)
            for (int t = 0; t < TAGS_PER_STATION; ++t) sim.setPoint(st[s], IOA0 + t, valueOf(s, t, n));
    }

    static constexpr uint32_t IOA0 = 100;
    PluginHost host;
    SimServer sim;
    std::vector<int> st;
    std::unique_ptr<TempFile> config;
    IDDriver* driver = nullptr;
};

// 500 runs in one process. Most are stopped at once (stop racing the
// supervisor's start-up); every 50th waits for fresh values first.
TEST_F(DriverCycles, FiveHundredStartsAndStopsLeaveNoDescriptorThreadOrMemoryBehind) {
    constexpr int CYCLES = 500;
    int fds = 0, threads = 0, fdsAfter = 0, threadsAfter = 0;
    long rss = 0, rssAfter = 0;
    std::string failure;
    {
        QuietStdout quiet;  // also gtest's own output: failures are reported after it
        // A first run loads what the process keeps for good (the logger's
        // thread state, the standard library's locale and time-zone data).
        if (!driver->start(config->path()) || !waitFor([&] { return allHold(0); }, 5s)) failure = "first run";
        driver->stop();
        // The simulator lives in this process too: count once it has closed its ends.
        waitForStationsIdle();
        fds = openDescriptors();
        threads = threadCount();
        rss = residentKb();
        for (int cycle = 1; cycle <= CYCLES && failure.empty(); ++cycle) {
            if (!driver->start(config->path())) failure = "start failed in cycle " + std::to_string(cycle);
            if (failure.empty() && cycle % 50 == 0) {
                setAll(cycle);
                if (!waitFor([&] { return allHold(cycle); }, 5s)) failure = "no values in cycle " + std::to_string(cycle);
            }
            driver->stop();
            if (driver->status() != "Stopped") failure = "not stopped in cycle " + std::to_string(cycle);
        }
        waitForStationsIdle();
        fdsAfter = openDescriptors();
        threadsAfter = threadCount();
        rssAfter = residentKb();
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(fdsAfter, fds);
    EXPECT_EQ(threadsAfter, threads);
    if (kMeasureRss) {
        EXPECT_LT(rssAfter - rss, 8 * 1024) << "KiB grown over " << CYCLES << " runs";
    }
    std::printf("RSS %ld KiB after the first run, %ld KiB after %d more\n", rss, rssAfter, CYCLES);
    // Values survive the stop.
    EXPECT_TRUE(allHold(CYCLES));
    for (int s = 0; s < STATIONS; ++s) EXPECT_EQ(sim.stats(st[s]).sequenceErrors, 0u);
}

// Eight host threads read every tag through both host paths while the
// driver starts and stops and values change: each read either fails
// cleanly or gives a value of that very tag.
TEST_F(DriverCycles, EightHostThreadsReadingWhileTheDriverStartsAndStops) {
    constexpr int READERS = 8;
    constexpr int CYCLES = 20;
    constexpr int TAGS = STATIONS * TAGS_PER_STATION;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, wrong{0};
    std::string failure;
    {
        QuietStdout quiet;  // also gtest's own output: failures are reported after it
        std::vector<std::thread> readers;
        for (int r = 0; r < READERS; ++r) {
            readers.emplace_back([&, r] {
                ExternTagData d{};
                while (!done.load()) {
                    for (int i = 0; i < TAGS; ++i) {
                        const bool ok = r % 2 == 0 ? host.readTagDataByIndex(i, d) : driver->readTag(i, &d) == 0;
                        if (ok && (!belongsTo(d.value, i) || d.quality != 0)) wrong.fetch_add(1);
                        reads.fetch_add(1);
                    }
                    (void)driver->status();
                    // Busy readers, but leaving the cores to the driver on a small machine.
                    std::this_thread::sleep_for(50us);
                }
            });
        }
        for (int cycle = 1; cycle <= CYCLES && failure.empty(); ++cycle) {
            if (!driver->start(config->path())) failure = "start failed in cycle " + std::to_string(cycle);
            // The interrogation after STARTDT con brings the last values, then a change follows.
            if (failure.empty() && !waitFor([&] { return allHold(cycle - 1); }, 5s))
                failure = "no interrogated values in cycle " + std::to_string(cycle);
            setAll(cycle);
            if (failure.empty() && !waitFor([&] { return allHold(cycle); }, 5s))
                failure = "no changed values in cycle " + std::to_string(cycle);
            driver->stop();
        }
        done.store(true);
        for (auto& t : readers) t.join();
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), READERS * TAGS * CYCLES);
}

}  // namespace
