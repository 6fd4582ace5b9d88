// Redundant paths against real network faults: the driver (loaded with dlopen) and the
// simulated outstation live in two network namespaces this test creates, joined by one veth
// pair per path; nftables then drops every packet of the active path. Data transfer must move
// to the other path once t3 and t1 have found the silence, and the interrogation must follow.
// Needs root, ip netns and nft; skipped (and says so) where the machine does not allow it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

using namespace std::chrono_literals;
constexpr int T1_SECONDS = 2, T3_SECONDS = 1;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// This thread (and the threads it starts from now on) joins namespace `name`.
bool enter(const std::string& name) {
    const std::string path = "/var/run/netns/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

class NetnsRedundancy : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !sh("command -v ip") || !sh("command -v nft"))
            GTEST_SKIP() << "skipped: needs root, ip (iproute2) and nft (nftables)";
        drv = "r104d" + std::to_string(getpid());
        simNs = "r104s" + std::to_string(getpid());
        if (!sh("ip netns add " + drv) || !sh("ip netns add " + simNs)) {
            cleanup();
            GTEST_SKIP() << "skipped: this machine does not allow network namespaces (ip netns add failed)";
        }
        made = true;
        for (int p = 0; p < 2; ++p) {
            const std::string d = "v" + std::to_string(p) + "d" + std::to_string(getpid() % 100000);
            const std::string s = "v" + std::to_string(p) + "s" + std::to_string(getpid() % 100000);
            simIf[p] = s;
            const std::string net = "10.104." + std::to_string(p) + ".";
            ASSERT_TRUE(sh("ip link add " + d + " netns " + drv + " type veth peer name " + s + " netns " + simNs));
            ASSERT_TRUE(sh("ip -n " + drv + " addr add " + net + "1/30 dev " + d));
            ASSERT_TRUE(sh("ip -n " + simNs + " addr add " + net + "2/30 dev " + s));
            ASSERT_TRUE(sh("ip -n " + drv + " link set " + d + " up"));
            ASSERT_TRUE(sh("ip -n " + simNs + " link set " + s + " up"));
        }
        ASSERT_TRUE(sh("ip -n " + drv + " link set lo up") && sh("ip -n " + simNs + " link set lo up"));
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
        driver = nullptr;
        sim.reset();
        out.reset();
        if (home >= 0) {
            setns(home, CLONE_NEWNET);
            close(home);
        }
        cleanup();
    }
    void cleanup() {
        sh("ip netns del " + drv);
        sh("ip netns del " + simNs);
    }
    bool waitFor(int index, double value, uint8_t quality, std::chrono::seconds limit) {
        return SimServer::waitUntil(
            [&] {
                ExternTagData d{};
                return driver->readTag(index, &d) == 0 && d.value == value && d.quality == quality;
            },
            limit);
    }

    std::string drv, simNs, simIf[2];
    bool made = false;
    int home = -1;
    PluginHost host;
    std::optional<SimServer> sim;
    std::optional<CaptureFd> out;
    IDDriver* driver = nullptr;
};

TEST_F(NetnsRedundancy, DroppedPacketsOnTheActivePathMoveDataTransferToTheOther) {
    ASSERT_TRUE(host.loaded()) << host.error();
    // The outstation's listening sockets are made in its namespace; the driver's threads are
    // started from the driver's namespace, and their sockets are made there.
    ASSERT_TRUE(enter(simNs));
    sim.emplace();
    StationConfig c;
    SimPoint p;
    p.name = "flow";
    p.type = 13;
    p.ioa = 100;
    p.value = 1.5;
    c.points = {p};
    c.bindAddress = "10.104.0.2";
    c.port = 2404;
    c.redundant = {ListenPath{"10.104.1.2", 2404}};
    c.t1Ms = 0;
    std::string error;
    const int st = sim->addStation(c, &error);
    ASSERT_GE(st, 0) << error;
    ASSERT_TRUE(sim->start());
    ASSERT_TRUE(enter(drv));
    std::string xml = configXml(
        {{1, "RTU", "10.104.0.2", 2404, 1, 0, "<Redundant IpAddress=\"10.104.1.2\" Port=\"2404\"/>"}},
        {{"flow", "FI", 1, 100}});
    const std::string timers = "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>";
    xml.replace(xml.find(timers), timers.size(),
                "<Timers Apply=\"1\"><T0>5</T0><T1>" + std::to_string(T1_SECONDS) + "</T1><T2>1</T2><T3>" +
                    std::to_string(T3_SECONDS) + "</T3></Timers>");
    TempFile config(xml);
    out.emplace(1);
    driver = host.create();
    ASSERT_TRUE(driver->start(config.path()));
    ASSERT_TRUE(SimServer::waitUntil(
        [&] { return sim->pathStats(st, 0).connectionsOpen == 1 && sim->pathStats(st, 1).connectionsOpen == 1; }, 20s));
    ASSERT_TRUE(waitFor(0, 1.5, 0, 20s));
    int from = sim->pathStats(st, 0).started ? 0 : 1;
    ASSERT_TRUE(sim->pathStats(st, static_cast<std::size_t>(from)).started);
    const int to = 1 - from;

    ASSERT_TRUE(sim->setPoint(st, 100, 2.5, std::nullopt, false));
    const std::string nft = "ip netns exec " + simNs + " nft ";
    ASSERT_TRUE(sh(nft + "add table inet cut"));
    ASSERT_TRUE(sh(nft + "'add chain inet cut in { type filter hook input priority 0; policy accept; }'"));
    ASSERT_TRUE(sh(nft + "'add chain inet cut out { type filter hook output priority 0; policy accept; }'"));
    ASSERT_TRUE(sh(nft + "add rule inet cut in iifname " + simIf[from] + " drop"));
    ASSERT_TRUE(sh(nft + "add rule inet cut out oifname " + simIf[from] + " drop"));
    const auto dropped = std::chrono::steady_clock::now();  // every packet of the path is dropped from here on

    ASSERT_TRUE(waitFor(0, 2.5, 0, 30s)) << "no interrogation on the other path";
    const PathStats taken = sim->pathStats(st, static_cast<std::size_t>(to));
    EXPECT_TRUE(taken.started);
    const auto switchover = taken.lastStartDtAt - dropped;
    // Silence is found by t3 (no frame for T3) and t1 (its TESTFR unanswered).
    EXPECT_LE(switchover, std::chrono::seconds(T3_SECONDS + T1_SECONDS) + 1s);
    std::fprintf(stderr, "[ figures  ] switchover %.3f s after the packets stopped (t3 %d s, t1 %d s)\n",
                 std::chrono::duration<double>(switchover).count(), T3_SECONDS, T1_SECONDS);
}

}  // namespace
