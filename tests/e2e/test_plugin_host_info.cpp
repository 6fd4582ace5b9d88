// The iec104_* functions as a host sees them through dlopen: the version,
// the tag directory against the host indices, and each connection's state
// and counters across a real link's life on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "iec104/Version.h"
#include "support/ConfigXml.h"
#include "support/LoopbackPorts.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

using namespace std::chrono_literals;

int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The five functions, looked up by name as a host would.
struct HostInfoApi {
    explicit HostInfoApi(const PluginHost& host)
        : version(reinterpret_cast<const char* (*)()>(host.symbol("iec104_version"))),
          tagCount(reinterpret_cast<int (*)()>(host.symbol("iec104_tag_count"))),
          tagInfo(reinterpret_cast<int (*)(int, IEC104TagInfo*)>(host.symbol("iec104_tag_info"))),
          connectionCount(reinterpret_cast<int (*)()>(host.symbol("iec104_connection_count"))),
          connectionStatus(
              reinterpret_cast<int (*)(int, IEC104ConnectionStatus*)>(host.symbol("iec104_connection_status"))) {}
    bool complete() const { return version && tagCount && tagInfo && connectionCount && connectionStatus; }

    // Status of connection `index`; size 0 in the result when there is none.
    IEC104ConnectionStatus status(int index) const {
        IEC104ConnectionStatus s{};
        s.size = sizeof s;
        if (connectionStatus(index, &s) != 0) s.size = 0;
        return s;
    }
    IEC104TagInfo tag(int index) const {
        IEC104TagInfo t{};
        t.size = sizeof t;
        if (tagInfo(index, &t) != 0) t.size = 0;
        return t;
    }

    const char* (*version)();
    int (*tagCount)();
    int (*tagInfo)(int, IEC104TagInfo*);
    int (*connectionCount)();
    int (*connectionStatus)(int, IEC104ConnectionStatus*);
};

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return SimServer::waitUntil(pred, limit);
}

SimPoint floatPoint(uint32_t ioa, double value) {
    SimPoint p;
    p.type = 13;
    p.ioa = ioa;
    p.value = value;
    return p;
}

// A TCP listener on 127.0.0.1 that the test drives by hand.
class Listener {
public:
    explicit Listener(unsigned port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) close();
    }
    ~Listener() { close(); }
    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The next connection, waiting at most `limit`; -1 if none came.
    int accept(std::chrono::milliseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
};

// Reads exactly n octets (2 s at most each read); the octets read.
std::vector<uint8_t> readOctets(int fd, std::size_t n) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

class PluginHostInfo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        ASSERT_TRUE(api.complete());
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
    }

    PluginHost host;
    HostInfoApi api{host};
    IDDriver* driver = nullptr;
};

}  // namespace

TEST_F(PluginHostInfo, VersionIsTheProjectVersion) { EXPECT_STREQ(api.version(), IEC104_VERSION); }

// The directory names exactly the tags the host indices serve: skipped and
// refused tags take no index, also a masterId that does not fit in 32 bits
// (4294967306 would wrap to connection 10). Each index's value is the one its
// outstation sent for that tag's IOA.
TEST_F(PluginHostInfo, TagDirectoryIsTheHostIndexTable) {
    SimServer sim;
    StationConfig station;
    station.points = {floatPoint(100, 1.5), floatPoint(101, 99.0), floatPoint(102, 2.5), floatPoint(103, 3.5)};
    ASSERT_GE(sim.addStation(station), 0);
    ASSERT_TRUE(sim.start());
    const unsigned refused = refusedPort();
    std::string xml = configXml({{1, "A", "127.0.0.1", sim.port(0)}, {10, "B", "127.0.0.1", refused}}, {});
    const std::string tags =
        "    <Tag Name=\"A_V1\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"
        "    <Tag Name=\"NoType\" masterId=\"1\" IOA=\"104\"/>\n"
        "    <Tag Name=\"Wrapped\" Type=\"FI\" masterId=\"4294967306\" IOA=\"101\"/>\n"
        "    <Tag Name=\"B_X\" Type=\"FI\" masterId=\"10\" IOA=\"5\"/>\n"
        "    <Tag Name=\"A_Dup\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"
        "    <Tag Name=\"A_V2\" Type=\"XYZ\" masterId=\"1\" IOA=\"102\"/>\n"
        "    <Tag Name=\"A_V3\" Type=\"FI\" masterId=\"1\" IOA=\"103\"/>\n"
        "    <Tag Name=\"A_Cmd\" Type=\"DO\" masterId=\"1\" IOA=\"300\" Command=\"C_SC_NA_1\"/>\n";
    xml.insert(xml.find("  </Tags>"), tags);
    TempFile cfg(xml);
    ASSERT_TRUE(driver->start(cfg.path()));

    struct Expected {
        const char* name;
        const char* connection;
        int masterId;
        unsigned ioa;
        const char* type;
        double value;  // what the outstation sends; 0 for B, which never connects
        int commandType;
    };
    const Expected expected[] = {
        {"A_V1", "A", 1, 100, "AI", 1.5, 0},
        {"B_X", "B", 10, 5, "FI", 0.0, 0},
        {"A_V2", "A", 1, 102, "DI", 2.5, 0},
        {"A_V3", "A", 1, 103, "FI", 3.5, 0},
        {"A_Cmd", "A", 1, 300, "DO", 0.0, 45},  // C_SC_NA_1
    };
    constexpr int COUNT = static_cast<int>(std::size(expected));
    ASSERT_EQ(api.tagCount(), COUNT);
    for (int i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(i);
        const IEC104TagInfo t = api.tag(i);
        ASSERT_EQ(t.size, sizeof t);
        EXPECT_EQ(t.index, i);
        EXPECT_STREQ(t.name, expected[i].name);
        EXPECT_STREQ(t.connection, expected[i].connection);
        EXPECT_EQ(t.master_id, expected[i].masterId);
        EXPECT_EQ(t.ioa, expected[i].ioa);
        EXPECT_STREQ(t.type, expected[i].type);
        EXPECT_EQ(t.is_command, expected[i].commandType != 0 ? 1 : 0);
        EXPECT_EQ(t.command_type, expected[i].commandType);
    }
    // After the interrogation every index holds its own tag's value.
    EXPECT_TRUE(waitFor(
        [&] {
            for (int i = 0; i < COUNT; ++i) {
                ExternTagData d{};
                if (!host.readTagDataByIndex(static_cast<std::size_t>(i), d) || d.value != expected[i].value)
                    return false;
            }
            return true;
        },
        5000ms));

    ASSERT_EQ(api.connectionCount(), 2);
    const IEC104ConnectionStatus a = api.status(0), b = api.status(1);
    EXPECT_STREQ(a.name, "A");
    EXPECT_STREQ(a.address, "127.0.0.1");
    EXPECT_EQ(a.port, sim.port(0));
    EXPECT_EQ(a.master_id, 1);
    EXPECT_EQ(a.common_address, 1u);
    EXPECT_STREQ(b.name, "B");
    EXPECT_EQ(b.port, refused);
    EXPECT_EQ(b.master_id, 10);
    EXPECT_EQ(api.status(2).size, 0u);

    driver->stop();
    // Between runs: no connections; the tag table stays, like its values.
    EXPECT_EQ(api.connectionCount(), 0);
    EXPECT_EQ(api.status(0).size, 0u);
    EXPECT_EQ(api.tagCount(), COUNT);
    EXPECT_STREQ(api.tag(3).name, "A_V3");
    sim.stop();
}

// Calls that must fail, and a record larger than the driver's: the driver
// fills what it knows, says so in size, and leaves the rest alone.
TEST_F(PluginHostInfo, BadCallsAreRefusedAndLargerRecordsKeepTheirTail) {
    TempFile cfg(configXml({{1, "A", "127.0.0.1", refusedPort()}}, {{"T0", "AI", 1, 1}, {"T1", "DPI", 1, 2}}));
    ASSERT_TRUE(driver->start(cfg.path()));

    IEC104TagInfo tag{};
    IEC104ConnectionStatus status{};
    struct Case {
        const char* what;
        int index;
        uint32_t size;
        bool null;
    };
    const Case cases[] = {
        {"null record", 0, sizeof tag, true},
        {"size 0", 0, 0, false},
        {"size one short", 0, 0xFFFFFFFF, false},  // replaced by sizeof - 1 below
        {"index -1", -1, sizeof tag, false},
        {"index = count", 2, sizeof tag, false},
        {"index MAX_TAGS", 10000, sizeof tag, false},
        {"index INT_MAX", INT_MAX, sizeof tag, false},
        {"index INT_MIN", INT_MIN, sizeof tag, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(&tag, 0x5A, sizeof tag);
        tag.size = c.size == 0xFFFFFFFF ? sizeof tag - 1 : c.size;
        EXPECT_EQ(api.tagInfo(c.index, c.null ? nullptr : &tag), -1);
        EXPECT_EQ(static_cast<unsigned char>(tag.name[0]), 0x5A) << "a refused call wrote the record";
        std::memset(&status, 0x5A, sizeof status);
        status.size = c.size == 0xFFFFFFFF ? sizeof status - 1 : (c.size == 0 ? 0 : sizeof status);
        const int connection = c.index == 2 ? 1 : c.index;  // one connection: index 1 is past the end
        EXPECT_EQ(api.connectionStatus(connection, c.null ? nullptr : &status), -1);
        EXPECT_EQ(static_cast<unsigned char>(status.name[0]), 0x5A) << "a refused call wrote the record";
    }

    struct {
        IEC104TagInfo info;
        unsigned char later[32];
    } bigTag;
    std::memset(&bigTag, 0x77, sizeof bigTag);
    bigTag.info.size = sizeof bigTag;
    ASSERT_EQ(api.tagInfo(1, &bigTag.info), 0);
    EXPECT_EQ(bigTag.info.size, sizeof(IEC104TagInfo));
    EXPECT_STREQ(bigTag.info.name, "T1");
    EXPECT_STREQ(bigTag.info.type, "DPI");
    for (unsigned char c : bigTag.later) EXPECT_EQ(c, 0x77);

    struct {
        IEC104ConnectionStatus status;
        unsigned char later[32];
    } bigStatus;
    std::memset(&bigStatus, 0x77, sizeof bigStatus);
    bigStatus.status.size = sizeof bigStatus;
    ASSERT_EQ(api.connectionStatus(0, &bigStatus.status), 0);
    EXPECT_EQ(bigStatus.status.size, sizeof(IEC104ConnectionStatus));
    EXPECT_STREQ(bigStatus.status.name, "A");
    for (unsigned char c : bigStatus.later) EXPECT_EQ(c, 0x77);
}

// One connection through every state, each held until the test acts:
// refused, connected (STARTDT act unanswered), data transfer, closed by the
// peer, refused again, stopped. A sampler sees the states in exactly this order.
TEST_F(PluginHostInfo, StatesInOrderAcrossALinkLife) {
    // Free now, listened on later by this test (refusedPort() stays bound).
    const unsigned port = freeLoopbackPorts(1)[0];
    TempFile cfg(configXml({{1, "RTU", "127.0.0.1", port}}, {{"T", "AI", 1, 1}}));

    std::atomic<bool> sampling{true};
    std::mutex changesMutex;
    std::vector<IEC104ConnectionStatus> changes;  // each state as first seen
    std::thread sampler([&] {
        while (sampling.load()) {
            const IEC104ConnectionStatus s = api.status(0);
            {
                std::lock_guard<std::mutex> lock(changesMutex);
                if (s.size != 0 && (changes.empty() || changes.back().state != s.state)) changes.push_back(s);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // The test acts only once the sampler has seen the state it waits for,
    // so no state can pass unseen between two samples.
    auto reached = [&](int wanted, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(changesMutex);
                return !changes.empty() && changes.back().state == wanted;
            },
            limit);
    };

    ASSERT_TRUE(driver->start(cfg.path()));
    ASSERT_EQ(api.connectionCount(), 1);
    // 1. Nobody listens: connecting, with the refusal as the last error.
    ASSERT_TRUE(waitFor([&] { return std::strstr(api.status(0).last_error, "refused") != nullptr; }, 3000ms));
    ASSERT_TRUE(reached(IEC104_STATE_CONNECTING, 2000ms));
    EXPECT_STREQ(api.status(0).last_error, "connect: Connection refused");

    // 2. The outstation appears; the retry 5 s later connects.
    Listener listener(port);
    ASSERT_TRUE(listener.ok());
    const int peer = listener.accept(8000ms);
    ASSERT_GE(peer, 0);
    const std::vector<uint8_t> startdt = readOctets(peer, 6);
    ASSERT_EQ(startdt, (std::vector<uint8_t>{0x68, 0x04, 0x07, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(reached(IEC104_STATE_CONNECTED, 2000ms));
    EXPECT_EQ(api.status(0).connections_made, 1u);

    // 3. STARTDT con: data transfer, since the moment it was confirmed; the
    //    interrogation that follows is one I-frame sent.
    const int64_t beforeCon = wallMs();
    const uint8_t startdtCon[] = {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00};
    ASSERT_EQ(send(peer, startdtCon, sizeof startdtCon, MSG_NOSIGNAL), 6);
    ASSERT_EQ(readOctets(peer, 16).size(), 16u);  // the GI I-frame
    const int64_t afterGi = wallMs();
    ASSERT_TRUE(reached(IEC104_STATE_DATA_TRANSFER, 2000ms));
    // Counted once the send has returned, which may be after the peer has read it.
    EXPECT_TRUE(waitFor([&] { return api.status(0).i_frames_sent == 1; }, 2000ms));
    IEC104ConnectionStatus s = api.status(0);
    EXPECT_GE(s.state_since_ms, beforeCon);
    EXPECT_LE(s.state_since_ms, afterGi);
    EXPECT_EQ(s.i_frames_sent, 1u);
    EXPECT_EQ(s.links_lost, 0u);

    // 4. The peer closes: one link lost, connecting again.
    ::close(peer);
    ASSERT_TRUE(reached(IEC104_STATE_CONNECTING, 2000ms));
    s = api.status(0);
    EXPECT_EQ(s.links_lost, 1u);
    EXPECT_STREQ(s.last_error, "Server closed connection");

    // 5. The outstation is gone: the retry is refused, nothing else changes.
    listener.close();
    ASSERT_TRUE(waitFor([&] { return std::strstr(api.status(0).last_error, "refused") != nullptr; }, 8000ms));
    s = api.status(0);
    EXPECT_EQ(s.state, IEC104_STATE_CONNECTING);
    EXPECT_EQ(s.connections_made, 1u);
    EXPECT_EQ(s.links_lost, 1u);
    EXPECT_EQ(s.t1_expiries, 0u);
    EXPECT_EQ(s.sequence_errors, 0u);

    // 6. Stop: the connection is gone from the moment stop returns.
    driver->stop();
    EXPECT_EQ(api.connectionCount(), 0);
    sampling = false;
    sampler.join();

    std::vector<int> seen;
    for (const auto& c : changes) seen.push_back(c.state);
    // The thread may have left "not started" before the first sample, and
    // shows it again while the run stops.
    if (!seen.empty() && seen.front() == IEC104_STATE_NOT_STARTED) seen.erase(seen.begin());
    if (!seen.empty() && seen.back() == IEC104_STATE_NOT_STARTED) seen.pop_back();
    EXPECT_EQ(seen, (std::vector<int>{IEC104_STATE_CONNECTING, IEC104_STATE_CONNECTED, IEC104_STATE_DATA_TRANSFER,
                                      IEC104_STATE_CONNECTING}));
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_GE(changes[i].state_since_ms, changes[i - 1].state_since_ms);
}

// The counters agree with what the outstation counted on its side.
TEST_F(PluginHostInfo, CountersMatchTheSimulator) {
    SimServer sim;
    StationConfig station;
    for (uint32_t ioa = 1; ioa <= 5; ++ioa) station.points.push_back(floatPoint(ioa, 0.0));
    ASSERT_GE(sim.addStation(station), 0);
    ASSERT_TRUE(sim.start());
    TempFile cfg(configXml({{1, "A", "127.0.0.1", sim.port(0)}},
                           {{"T1", "FI", 1, 1}, {"T2", "FI", 1, 2}, {"T3", "FI", 1, 3}, {"T4", "FI", 1, 4},
                            {"T5", "FI", 1, 5}}));
    ASSERT_TRUE(driver->start(cfg.path()));
    ASSERT_TRUE(waitFor([&] { return api.status(0).state == IEC104_STATE_DATA_TRANSFER; }, 5000ms));
    for (int i = 0; i < 40; ++i) sim.setPoint(0, static_cast<uint32_t>(1 + i % 5), i);
    // Every tag holding the last value sent for it (35 .. 39) means the
    // outstation has sent all it will; then the driver's count catches up.
    ASSERT_TRUE(waitFor(
        [&] {
            for (int i = 0; i < 5; ++i) {
                ExternTagData d{};
                if (!host.readTagDataByIndex(static_cast<std::size_t>(i), d) || d.value != 35 + i) return false;
            }
            return true;
        },
        10000ms));
    ASSERT_TRUE(waitFor([&] { return api.status(0).i_frames_received == sim.stats(0).iFramesOut; }, 5000ms));
    const StationStats st = sim.stats(0);
    const IEC104ConnectionStatus s = api.status(0);
    EXPECT_EQ(s.i_frames_received, st.iFramesOut);
    EXPECT_EQ(s.i_frames_sent, st.iFramesIn);
    EXPECT_EQ(s.connections_made, st.connections);
    EXPECT_EQ(s.sequence_errors, st.sequenceErrors);
    EXPECT_EQ(s.t1_expiries, 0u);
    EXPECT_EQ(s.links_lost, 0u);
    EXPECT_STREQ(s.last_error, "");
    driver->stop();
    sim.stop();
}

// Host threads call every function while the driver starts and stops over
// and over with two configurations: each answer is one of a run's, whole, or
// "no such index"; nothing crashes (ThreadSanitizer runs this too).
TEST_F(PluginHostInfo, CallsFromManyThreadsDuringStartStopCycles) {
    const unsigned port = refusedPort();
    TempFile one(configXml({{1, "ONE", "127.0.0.1", port}}, {{"one0", "AI", 1, 1}}));
    TempFile three(configXml({{1, "THREE-A", "127.0.0.1", port}, {2, "THREE-B", "127.0.0.1", port},
                              {3, "THREE-C", "127.0.0.1", port}},
                             {{"three0", "AI", 1, 1}, {"three1", "AI", 2, 1}, {"three2", "AI", 3, 1}}));
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, answers{0};
    auto known = [](const char* name, const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (n == name) return true;
        return false;
    };
    std::vector<std::thread> hosts;
    for (int t = 0; t < 8; ++t) {
        hosts.emplace_back([&, t] {
            while (!done.load()) {
                const int count = api.connectionCount();
                if (count != 0 && count != 1 && count != 3) ++wrong;
                for (int i = -1; i <= 3; ++i) {
                    const IEC104ConnectionStatus s = api.status(i);
                    if (s.size == 0) continue;
                    ++answers;
                    if (i < 0 || !known(s.name, {"ONE", "THREE-A", "THREE-B", "THREE-C"}) ||
                        s.state < IEC104_STATE_NOT_STARTED || s.state > IEC104_STATE_DATA_TRANSFER)
                        ++wrong;
                }
                const int tags = api.tagCount();
                if (tags != 0 && tags != 1 && tags != 3) ++wrong;
                for (int i = -1; i <= 3; ++i) {
                    const IEC104TagInfo info = api.tag(i);
                    if (info.size == 0) continue;
                    ++answers;
                    // A tag's name says its run and position.
                    const std::string name = info.name;
                    const bool ofOne = i == 0 && name == "one0";
                    const bool ofThree = i >= 0 && name == "three" + std::to_string(i);
                    if (!ofOne && !ofThree) ++wrong;
                }
                if (std::strcmp(api.version(), IEC104_VERSION) != 0) ++wrong;
                if (t % 2) std::this_thread::yield();
            }
        });
    }
    for (int cycle = 0; cycle < 8; ++cycle) {
        ASSERT_TRUE(driver->start((cycle % 2 ? three : one).path()));
        std::this_thread::sleep_for(20ms);
        if (cycle % 3 == 0)
            driver->restart();
        else
            driver->stop();
        EXPECT_EQ(api.connectionCount(), 0);
    }
    done = true;
    for (auto& h : hosts) h.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answers.load(), 0);
}
