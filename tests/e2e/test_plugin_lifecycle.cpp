// The driver object's lifecycle as a host sees it through dlopen and IDDriver*.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

// A loopback port on which nothing listens: connections are refused.
unsigned refusedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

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
                break;
            }
    return out;
}

class PluginLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
    }
    std::string twoStationConfig() {
        unsigned p = refusedPort();
        return configXml({{1, "A", "127.0.0.1", p}, {2, "B", "127.0.0.1", p}},
                         {{"A1", "AI", 1, 100}, {"B1", "AI", 2, 100}, {"A2", "DI", 1, 101}});
    }

    PluginHost host;
    IDDriver* driver = nullptr;
};

TEST_F(PluginLifecycle, MissingFileIsRejectedWithBothLines) {
    const std::string path = "/tmp/iec104-no-such-config.xml";
    CaptureFd out(1), err(2);
    EXPECT_FALSE(driver->start(path));
    EXPECT_EQ(driver->status(), "Stopped");
    EXPECT_EQ(out.text(), "[IEC104MasterDriver] started with config: " + path + "\n");
    EXPECT_EQ(err.text(), "Failed to load XML: " + path + "\n[IEC104] Failed to parse config\n");
}

TEST_F(PluginLifecycle, StartTwiceThenStopPrintsTheStopLinesInOrder) {
    TempFile cfg(twoStationConfig());
    CaptureFd out(1);
    ASSERT_TRUE(driver->start(cfg.path()));
    EXPECT_EQ(driver->status(), "Running");
    std::string afterFirst;
    {
        CaptureFd second(1);
        EXPECT_TRUE(driver->start("/tmp/some-other-file.xml"));
        afterFirst = second.text();
    }
    EXPECT_EQ(afterFirst, "") << "a second start while running prints nothing";

    auto t0 = std::chrono::steady_clock::now();
    driver->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(driver->status(), "Stopped");
    EXPECT_LT(took, std::chrono::seconds(3)) << "stop must not wait out the reconnect delays";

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
    EXPECT_EQ(linesAmong(out.text(), order), order);
}

TEST_F(PluginLifecycle, StopRestartAndResetOnAStoppedDriver) {
    CaptureFd out(1);
    driver->stop();
    EXPECT_TRUE(driver->restart());
    host.resetDriver(driver);
    host.resetDriver(nullptr);
    host.destroy(nullptr);
    EXPECT_EQ(out.text(), "[IEC104MasterDriver] hot reload\n[IEC104MasterDriver] globals reset\n");
}

TEST_F(PluginLifecycle, RestartResetAndDestroyStopAStartedDriver) {
    TempFile cfg(twoStationConfig());
    const std::string stopped = "[IEC104MasterDriver] stopped Final. Now you will start again";
    {
        CaptureFd out(1);
        ASSERT_TRUE(driver->start(cfg.path()));
        EXPECT_TRUE(driver->restart());
        EXPECT_EQ(driver->status(), "Stopped");
        EXPECT_EQ(linesAmong(out.text(), {stopped}).size(), 1u);
    }
    {
        CaptureFd out(1);
        ASSERT_TRUE(driver->start(cfg.path()));
        host.resetDriver(driver);
        EXPECT_EQ(driver->status(), "Stopped");
        const std::vector<std::string> order = {stopped, "[IEC104MasterDriver] hot reload",
                                                "[IEC104MasterDriver] globals reset"};
        EXPECT_EQ(linesAmong(out.text(), order), order);
    }
    {
        CaptureFd out(1);
        ASSERT_TRUE(driver->start(cfg.path()));
        host.destroy(driver);
        driver = nullptr;
        EXPECT_EQ(linesAmong(out.text(), {stopped}).size(), 1u);
    }
}

TEST_F(PluginLifecycle, ReadTagRejectsNullAndOutOfRange) {
    TempFile cfg(twoStationConfig());
    CaptureFd out(1);
    ASSERT_TRUE(driver->start(cfg.path()));
    ExternTagData d{1.5, 7, 9};
    EXPECT_EQ(driver->readTag(0, nullptr), -1);
    EXPECT_EQ(driver->readTag(-1, &d), -1);
    EXPECT_EQ(driver->readTag(3, &d), -1);
    EXPECT_EQ(d.value, 1.5);
    EXPECT_EQ(d.quality, 7);
    EXPECT_EQ(d.timestamp, 9);
    EXPECT_EQ(driver->readTag(2, &d), 0);
    EXPECT_EQ(d.value, 0.0);
    EXPECT_EQ(d.timestamp, 0);
    EXPECT_TRUE(driver->writeTag(12345, 1.0));
    driver->stop();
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
                for (std::size_t i = 0; i < 3; ++i) host.readTagDataByIndex(i, d);
                (void)driver->status();
                reads.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_TRUE(driver->start(cfg.path()));
        driver->stop();
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
