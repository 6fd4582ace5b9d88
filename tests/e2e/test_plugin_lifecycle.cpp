// The driver object's lifecycle as a host sees it through dlopen and IDDriver*.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/LiveThreads.h"
#include "support/LoopbackPorts.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

// Drives the plug-in's driver object through start, stop, restart, reset, destroy and tag reads,
// and judges it by its return values, its status and the exact lines it writes. Each fixture
// creates one driver through the host and destroys it in TearDown; a test writes a config to a
// temporary file, captures descriptor 1 and compares the captured lines with an expected sequence.
// Filtering the capture down to known lines keeps log output out of that comparison while still
// exposing a missing, repeated or misplaced line. The derived fixture adds three simulated
// stations, so its tests can also compare thread and descriptor counts around a run.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of `text` that are one of `wanted`, in the order they appear.
std::vector<std::string> linesAmong(const std::string& text, const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& l : lines(text))
        for (const auto& w : wanted)
            if (l == w) {
                out.push_back(l);
                // One match is enough: `wanted` may hold the same text twice, as the readTag
                // test's list does, and without the break each such line would be taken twice.
                break;
            }
    return out;
}

// Owns the loaded plug-in and one driver for each test. A test that destroys the driver itself
// must set `driver` to null, or TearDown destroys it a second time.
class PluginLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs; `driver` is then
        // still null, which is why TearDown tests it.
        ASSERT_TRUE(host.loaded()) << host.error();
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
    }
    // Two stations on one port number and three tags, so the valid host indices are 0 to 2. The
    // readTag test relies on 3 being the first index out of range.
    std::string twoStationConfig() {
        unsigned p = refusedPort();
        return configXml({{1, "A", "127.0.0.1", p}, {2, "B", "127.0.0.1", p}},
                         {{"A1", "AI", 1, 100}, {"B1", "AI", 2, 100}, {"A2", "DI", 1, 101}});
    }

    PluginHost host;
    IDDriver* driver = nullptr;
};

TEST_F(PluginLifecycle, MissingFileIsRejectedWithItsLinesAndTheReason) {
    const std::string path = "/tmp/iec104-no-such-config.xml";
    CaptureFd out(1), err(2);
    EXPECT_FALSE(driver->start(path));
    EXPECT_EQ(driver->status(), "Stopped");
    // The start line is printed even though the start fails, so it says only that start was
    // called. Both streams are compared whole, so an additional line on either one fails the test.
    EXPECT_EQ(out.text(), "[IEC104MasterDriver] started with config: " + path + "\n");
    EXPECT_EQ(err.text(), "Failed to load XML: " + path + "\n" + path +
                              ": cannot open the file: No such file or directory\n[IEC104] Failed to parse config\n");
}

TEST_F(PluginLifecycle, StartTwiceThenStopPrintsTheStopLinesInOrder) {
    TempFile cfg(twoStationConfig());
    CaptureFd out(1);
    ASSERT_TRUE(driver->start(cfg.path()));
    EXPECT_EQ(driver->status(), "Running");
    std::string afterFirst;
    {
        // A capture of its own separates what the second start prints from the first start's
        // lines. The different path shows that a running driver returns true without reporting on
        // the new argument.
        CaptureFd second(1);
        EXPECT_TRUE(driver->start("/tmp/some-other-file.xml"));
        afterFirst = second.text();
    }
    EXPECT_EQ(afterFirst, "") << "a second start while running prints nothing";

    auto t0 = std::chrono::steady_clock::now();
    driver->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(driver->status(), "Stopped");
    // A reconnect delay is 5 s, so a stop that sat one out would exceed this limit.
    EXPECT_LT(took, std::chrono::seconds(3)) << "stop must not wait out the reconnect delays";

    // The shutdown sequence: the supervisor thread ends first, then the connections in file order,
    // then the logger, and the final line comes last. The texts must match the driver's output
    // character for character.
    const std::vector<std::string> order = {
        "[IEC104MasterDriver] started with config: " + cfg.path(),
        "[IEC104] Driver started",
        "[IEC104MasterDriver] thread exiting",
        "[A] Thread exiting",
        "[B] Thread exiting",
        "[IEC104MasterDriver] All client thread Stoped",
        "[IEC104MasterDriver] Logger Shutdown done",
        "[IEC104MasterDriver] stopped Final. Now you will start again",
    };
    // Comparing whole vectors checks more than order: a line that is absent or printed twice also
    // makes them differ.
    EXPECT_EQ(linesAmong(out.text(), order), order);
}

TEST_F(PluginLifecycle, StopRestartAndResetOnAStoppedDriver) {
    CaptureFd out(1);
    driver->stop();
    EXPECT_TRUE(driver->restart());
    host.resetDriver(driver);
    host.resetDriver(nullptr);
    host.destroy(nullptr);
    // The capture is compared unfiltered, so stop and restart on a stopped driver, and both calls
    // with null, must print nothing. The two lines belong to resetDriver(driver), as the test with
    // a started driver shows.
    EXPECT_EQ(out.text(), "[IEC104MasterDriver] hot reload\n[IEC104MasterDriver] globals reset\n");
}

TEST_F(PluginLifecycle, RestartResetAndDestroyStopAStartedDriver) {
    TempFile cfg(twoStationConfig());
    const std::string stopped = "[IEC104MasterDriver] stopped Final. Now you will start again";
    {
        CaptureFd out(1);
        ASSERT_TRUE(driver->start(cfg.path()));
        // Despite its name, restart leaves the driver stopped; it runs again only after another
        // start, which the next block makes.
        EXPECT_TRUE(driver->restart());
        EXPECT_EQ(driver->status(), "Stopped");
        EXPECT_EQ(linesAmong(out.text(), {stopped}).size(), 1u);
    }
    {
        CaptureFd out(1);
        ASSERT_TRUE(driver->start(cfg.path()));
        host.resetDriver(driver);
        EXPECT_EQ(driver->status(), "Stopped");
        // Reset stops the running driver before it prints its own two lines.
        const std::vector<std::string> order = {stopped, "[IEC104MasterDriver] hot reload",
                                                "[IEC104MasterDriver] globals reset"};
        EXPECT_EQ(linesAmong(out.text(), order), order);
    }
    {
        CaptureFd out(1);
        ASSERT_TRUE(driver->start(cfg.path()));
        host.destroy(driver);
        // Keeps TearDown from destroying the same driver again.
        driver = nullptr;
        EXPECT_EQ(linesAmong(out.text(), {stopped}).size(), 1u);
    }
}

TEST_F(PluginLifecycle, ReadTagRejectsNullAndOutOfRange) {
    TempFile cfg(twoStationConfig());
    CaptureFd out(1);
    ASSERT_TRUE(driver->start(cfg.path()));
    // Start values that differ from those of a fresh tag, so the checks below can tell whether a
    // rejected read wrote to the struct.
    ExternTagData d{1.5, 7, 9};
    EXPECT_EQ(driver->readTag(0, nullptr), -1);
    EXPECT_EQ(driver->readTag(-1, &d), -1);
    EXPECT_EQ(driver->readTag(3, &d), -1);
    EXPECT_EQ(d.value, 1.5);
    EXPECT_EQ(d.quality, 7);
    EXPECT_EQ(d.timestamp, 9);
    // The last valid index. The read overwrites 1.5 and 9 with zeros, which proves the struct is
    // filled on success.
    EXPECT_EQ(driver->readTag(2, &d), 0);
    EXPECT_EQ(d.value, 0.0);
    EXPECT_EQ(d.timestamp, 0);
    // Only three tags exist, so a true result from writeTag does not mean that the index names a
    // tag.
    EXPECT_TRUE(driver->writeTag(12345, 1.0));
    driver->stop();
    // A null pointer gives one line and a bad index gives two, hence five lines for three rejected
    // reads. Index -1 is reported as an unsigned 64-bit number, 2^64 - 1.
    const std::vector<std::string> order = {
        "Read Tag Fail: null pointer",
        "Read Tag Fail: Tag Index 18446744073709551615",
        "Read Tag Fail: IEC104 Master Read",
        "Read Tag Fail: Tag Index 3",
        "Read Tag Fail: IEC104 Master Read",
    };
    EXPECT_EQ(linesAmong(out.text(), order), order);
}

TEST_F(PluginLifecycle, HostThreadsReadWhileTheDriverStartsAndStops) {
    TempFile cfg(twoStationConfig());
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    CaptureFd out(1);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            ExternTagData d{};
            while (!done.load()) {
                // The results are ignored on purpose: a read may fall before, during or after a
                // run, so no particular value can be expected.
                for (std::size_t i = 0; i < 3; ++i) host.readTagDataByIndex(i, d);
                (void)driver->status();
                // Counts passes of the loop, not single reads; one pass covers three tags and a
                // status call.
                reads.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_TRUE(driver->start(cfg.path()));
        driver->stop();
    }
    // Must be set before the joins, since the readers leave their loop only when they see it.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
}

// Entries of a /proc directory: the process's threads or open descriptors.
std::size_t countEntries(const char* dir) {
    std::size_t n = 0;
    // A directory that cannot be opened counts as 0. When listing /proc/self/fd, the descriptor
    // held by opendir is itself an entry; it is in every sample, so it cancels out when two are
    // compared.
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Names of the connection threads ("104:<name>") in the order the kernel
// created them: thread ids are handed out in increasing order.
std::vector<std::string> connectionThreadsByCreation() {
    // The thread id comes first in the pair, so sorting the pairs sorts by id. It is kept as a
    // number because as text "1000" would sort before "999".
    std::vector<std::pair<long, std::string>> found;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            // A thread may end between the listing and the read; its name then cannot be read and
            // it is skipped. The rfind call with position 0 is a prefix test.
            if (std::getline(comm, name) && name.rfind("104:", 0) == 0) found.emplace_back(std::atol(e->d_name), name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(f.second);
    return names;
}

// A snapshot of the whole process, including the test's and the simulator's own threads and
// descriptors, so it means something only when compared with another snapshot.
struct ProcessResources {
    std::size_t threads, fds;
    static ProcessResources now() {
        return {static_cast<std::size_t>(support::liveThreadCount()), countEntries("/proc/self/fd")};
    }
    bool operator==(const ProcessResources& o) const { return threads == o.threads && fds == o.fds; }
};

// The simulator closes its side of a connection when it reads the close:
// wait for the descriptors to settle. (Threads are counted once joined.)
::testing::AssertionResult backTo(const ProcessResources& before) {
    // Polls for up to 5 s until both counts equal the earlier ones exactly; having fewer than
    // before is a mismatch too.
    if (SimServer::waitUntil([&] { return ProcessResources::now() == before; }, std::chrono::seconds(5)))
        return ::testing::AssertionSuccess();
    const ProcessResources after = ProcessResources::now();
    return ::testing::AssertionFailure() << "threads " << before.threads << " -> " << after.threads << ", descriptors "
                                         << before.fds << " -> " << after.fds;
}

// Three live outstations named out of alphabetical order, so an order taken
// from anything but the file shows.
class PluginSupervisor : public PluginLifecycle {
protected:
    void SetUp() override {
        PluginLifecycle::SetUp();
        // Common addresses run from 1 to 3 and match the i + 1 used for the connections and tags
        // below.
        for (uint16_t ca = 1; ca <= 3; ++ca) {
            StationConfig c;
            c.commonAddress = ca;
            SimPoint p;
            p.name = "v";
            p.ioa = 100;
            p.value = ca;
            c.points = {p};
            std::string error;
            stations.push_back(sim.addStation(c, &error));
            ASSERT_GE(stations.back(), 0) << error;
        }
        ASSERT_TRUE(sim.start());
        std::vector<TestConnection> connections;
        std::vector<TestTag> tags;
        for (int i = 0; i < 3; ++i) {
            // The last field is the GiInterval; 255 is used because 256 would be stored as 0.
            connections.push_back({i + 1, names[i], "127.0.0.1", sim.port(stations[i]), i + 1, 255});
            tags.push_back({names[i] + "100", "AI", i + 1, 100});
        }
        // The file can be written only now, because its text contains the simulator's ports; that
        // is why `cfg` is optional.
        cfg.emplace(configXml(connections, tags));
    }
    void TearDown() override {
        // The driver goes first, while the stations it is connected to are still up.
        PluginLifecycle::TearDown();
        sim.stop();
    }
    // The lines of one run from start to stop, in the order they must come.
    std::vector<std::string> runLines() const {
        // Nine lines for three stations: three opening lines, one exit line per connection in file
        // order, and three closing lines.
        std::vector<std::string> v = {"[IEC104MasterDriver] started with config: " + cfg->path(),
                                      "[IEC104] Driver started", "[IEC104MasterDriver] thread exiting"};
        for (const auto& n : names) v.push_back("[" + n + "] Thread exiting");
        v.insert(v.end(), {"[IEC104MasterDriver] All client thread Stoped", "[IEC104MasterDriver] Logger Shutdown done",
                           "[IEC104MasterDriver] stopped Final. Now you will start again"});
        return v;
    }
    std::vector<std::string> repeated(int runs) const {
        std::vector<std::string> v;
        for (int i = 0; i < runs; ++i)
            for (const auto& l : runLines()) v.push_back(l);
        return v;
    }

    const std::vector<std::string> names = {"Zeta", "Alpha", "Mid"};
    SimServer sim;
    // Station handles from the simulator, parallel to `names`: stations[0] belongs to Zeta.
    std::vector<int> stations;
    std::optional<TempFile> cfg;
};

// In these tests assertions come after the capture has ended, so that their
// messages show.

TEST_F(PluginSupervisor, ConnectionsStartAndStopInFileOrderInsideTheLoggersLifetime) {
    CaptureFd out(1);
    // Taken after SetUp, so the simulator's threads are already in the baseline and drop out of
    // the difference.
    const std::size_t threadsBefore = ProcessResources::now().threads;
    const bool started = driver->start(cfg->path());
    int linked = 0;
    for (int st : stations)
        linked += SimServer::waitUntil([&] { return sim.stats(st).started; }, std::chrono::seconds(5));
    // Thread count and names must be sampled before stop, which ends these threads.
    const std::size_t threadsRunning = ProcessResources::now().threads;
    const std::vector<std::string> creationOrder = connectionThreadsByCreation();
    driver->stop();
    const std::string text = out.text();
    ASSERT_TRUE(started);
    EXPECT_EQ(linked, 3) << "connections with data transfer started";
    EXPECT_EQ(threadsRunning - threadsBefore, 3u + 2u) << "a thread per connection, the supervisor and the logger";
    EXPECT_EQ(creationOrder, (std::vector<std::string>{"104:Zeta", "104:Alpha", "104:Mid"}));
    EXPECT_EQ(linesAmong(text, runLines()), runLines());

    // The logger runs before the first connection exists and ends after the
    // last one: its start line comes before any connection's line, and no log
    // line follows the shutdown.
    const auto all = lines(text);
    // Tells logger lines from the plain console lines: "[IEC104MasterDriver]" does not contain
    // "[IEC104Master]".
    const auto isLog = [](const std::string& l) { return l.find("] [IEC104Master] [") != std::string::npos; };
    const auto endsWith = [](const std::string& l, const std::string& tail) {
        // The length test comes first because the unsigned subtraction would wrap for a line
        // shorter than the tail.
        return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    };
    const auto starting = std::find_if(all.begin(), all.end(), [&](const std::string& l) {
        return isLog(l) && l.find("] [INFO] [TID:") != std::string::npos &&
               endsWith(l, "] Starting IEC104 Master Driver..... ");
    });
    const auto firstOfAConnection = std::find_if(all.begin(), all.end(), [&](const std::string& l) {
        for (const auto& n : names)
            if (l.find("[" + n + "] ") != std::string::npos) return true;
        return false;
    });
    // If the logger's start line is missing, its offset equals the number of lines and the
    // comparison fails.
    EXPECT_LT(starting - all.begin(), firstOfAConnection - all.begin());
    const auto shutdownDone = std::find(all.begin(), all.end(), "[IEC104MasterDriver] Logger Shutdown done");
    // Meaningful only if the shutdown line was found; the runLines comparison above already
    // requires it.
    EXPECT_EQ(std::find_if(shutdownDone, all.end(), isLog), all.end());
    for (const auto& n : names) {
        const std::string connected = "] [" + n + "] Connected";
        // Exactly one per station, so a connection that dropped and linked again would fail here.
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const std::string& l) { return isLog(l) && endsWith(l, connected); }),
                  1)
            << n;
    }
}

// stop() right behind start(), before the supervisor has taken a step: every
// connection is still created, started and stopped, and nothing stays behind.
TEST_F(PluginSupervisor, StopRightAfterStartEndsEveryRunCleanly) {
    constexpr int RUNS = 10;
    CaptureFd out(1);
    const ProcessResources before = ProcessResources::now();
    int wrong = 0;
    for (int i = 0; i < RUNS; ++i) {
        // Failures are counted instead of asserted, since the capture is still active; a false
        // return adds 1.
        wrong += !driver->start(cfg->path());
        driver->stop();
        wrong += driver->status() != "Stopped";
    }
    const ::testing::AssertionResult settled = backTo(before);
    const std::string text = out.text();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(settled);
    // Ten runs of nine lines each, so 90 lines in strict sequence.
    EXPECT_EQ(linesAmong(text, runLines()), repeated(RUNS));
}

// Every host call from several threads at once, against live outstations:
// each call gets its own result and line, start and stop never overlap, and
// afterwards no thread or descriptor of the driver is left.
TEST_F(PluginSupervisor, HostCallsInAnyOrderFromAnyThreadLeaveNothingBehind) {
    constexpr int ROUNDS = 8;
    CaptureFd out(1);
    const ProcessResources before = ProcessResources::now();
    std::atomic<int> wrong{0};
    const auto check = [&](bool ok) {
        if (!ok) wrong.fetch_add(1);
    };
    // Each entry gets a thread of its own that calls it ROUNDS times, so all of them must tolerate
    // any driver state.
    std::vector<std::function<void()>> callers = {
        [&] { check(driver->start(cfg->path())); },
        [&] { driver->stop(); },
        [&] { check(driver->restart()); },
        [&] { host.resetDriver(driver); },
        [&] {
            ExternTagData d{2.5, 3, 4};
            check(driver->readTag(0, nullptr) == -1);
            check(driver->readTag(-1, &d) == -1);
            check(d.value == 2.5 && d.quality == 3 && d.timestamp == 4);
        },
        [&] {
            host.destroy(nullptr);
            host.resetDriver(nullptr);
            check(driver->writeTag(-5, 1.0));
            const std::string s = driver->status();
            check(s == "Running" || s == "Stopped");
        },
    };
    std::vector<std::thread> threads;
    // A little pacing, so that the calls of different threads meet in every state.
    for (const auto& call : callers)
        threads.emplace_back([&call] {
            for (int r = 0; r < ROUNDS; ++r) {
                call();
                // The pause cycles through 0, 700 and 1400 microseconds.
                std::this_thread::sleep_for(std::chrono::microseconds(700 * (r % 3)));
            }
        });
    // The callers all use `driver`, so they must be finished before it is destroyed.
    for (auto& t : threads) t.join();
    // Destroyed, possibly while started, from a thread that started nothing.
    std::thread([&] { check(driver->start(cfg->path())); host.destroy(driver); }).join();
    driver = nullptr;
    const ::testing::AssertionResult settled = backTo(before);
    const std::string text = out.text();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(settled);

    // Runs end to end: the lines of one never interleave with another's.
    const std::vector<std::string> runs = linesAmong(text, runLines());
    // The number of runs is not fixed, because a start on a running driver prints no lines; only
    // whole runs of nine lines are required.
    ASSERT_EQ(runs.size() % runLines().size(), 0u);
    // At least one run must show, since the driver is started once more before it is destroyed.
    EXPECT_GE(runs.size(), runLines().size());
    EXPECT_EQ(runs, repeated(static_cast<int>(runs.size() / runLines().size())));
    const auto count = [&](const std::string& line) { return static_cast<int>(linesAmong(text, {line}).size()); };
    EXPECT_EQ(count("Read Tag Fail: null pointer"), ROUNDS);
    EXPECT_EQ(count("Read Tag Fail: Tag Index 18446744073709551615"), ROUNDS);
    EXPECT_EQ(count("Read Tag Fail: IEC104 Master Read"), ROUNDS);
    // Only resetDriver(driver) accounts for these: the eight restart calls and the eight resets
    // with null must add none.
    EXPECT_EQ(count("[IEC104MasterDriver] hot reload"), ROUNDS);
    EXPECT_EQ(count("[IEC104MasterDriver] globals reset"), ROUNDS);
}

}  // namespace
