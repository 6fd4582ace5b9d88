// The connection thread against a small outstation written here, on
// 127.0.0.1 with a port chosen by the system: connect and retry, STARTDT act
// first, the queue drained after its confirmation, peer close, reconnect with fresh
// counters, and a prompt stop in every state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "log/Logger.h"
#include "support/CaptureFd.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/Hex.h"
#include "support/LoopbackPorts.h"
#include "tags/TagManager.h"

namespace {

using A = ClientHandlerTestAccess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const STARTDT_ACT = "68 04 07 00 00 00";
const char* const STARTDT_CON = "68 04 0B 00 00 00";

std::vector<std::string> drainLog() {
    std::vector<std::string> lines;
    Logger::LogMessage m;
    while (Logger::dequeue(m)) lines.push_back(std::string(Logger::levelToStr(m.level)) + " " + m.text);
    return lines;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TCP listener on 127.0.0.1. Until listenNow() the port is bound but not
// listening, so connection attempts are refused.
class Outstation {
public:
    Outstation() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Outstation() {
        for (int c : conns_) close(c);
        close(fd_);
    }
    uint16_t port() const { return port_; }
    void listenNow() { listen(fd_, 4); }

    // The next connection, or -1 when none arrives in time.
    int accept(milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.push_back(c);
        return c;
    }

    // Exactly n octets as hex, or what arrived before the time-out or EOF.
    static std::string read(int c, std::size_t n, milliseconds timeout = milliseconds(3000)) {
        std::vector<uint8_t> out;
        const auto deadline = Clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd p{c, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
            uint8_t buf[512];
            const ssize_t got = recv(c, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return toHex(out);
    }
    // True once the driver has closed connection c (EOF), false at the time-out.
    static bool waitForClose(int c, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd p{c, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
            uint8_t buf[512];
            const ssize_t got = recv(c, buf, sizeof buf, 0);
            if (got <= 0) return true;
        }
    }
    static void write(int c, const std::string& hex) {
        const std::vector<uint8_t> bytes = hexBytes(hex);
        ASSERT_EQ(send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void closeConnection(int c) {
        close(c);
        for (int& x : conns_)
            if (x == c) x = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> conns_;
};

struct Station {
    std::shared_ptr<TagManager> tags = std::make_shared<TagManager>();
    std::shared_ptr<ConnectionStatus> status;
    std::unique_ptr<ClientHandler> handler;

    Station(const std::string& ip, uint32_t port)
        : status(std::make_shared<ConnectionStatus>("RTU1", ip, port, 1, 1)) {
        tags->addTag(std::make_unique<TagConfig>("F1", TagType::AI, 1, 1, false, false));
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = ip;
        info.port = port;
        info.tagManager = tags;
        info.giInterval = 60;
        info.slaveAddress = 1;
        info.status = status;
        handler = std::make_unique<ClientHandler>(std::move(info));
        drainLog();  // the tag table's own lines
    }
    // The wall-clock time (ms) the driver stamped when the connection entered
    // `state`, once it is in it; -1 if it is not within `timeout`.
    int64_t sinceEntering(ConnectionStatus::State state, milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (status->state() == state) return status->stateSinceMs();
            std::this_thread::sleep_for(milliseconds(1));
        }
        return -1;
    }
    // From the driver's stamp of `connectingSince` to its stamp of the
    // connection made: its own reconnect wait (5 s on the steady clock) plus
    // the attempt, with each stamp cut to the millisecond (so at least 4999).
    // The test's own wake-ups do not enter; the upper bound leaves the
    // driver's thread 2 s to be scheduled and connect after its wait.
    void expectReconnectDelayFrom(int64_t connectingSince) const {
        ASSERT_GE(connectingSince, 0) << "the driver never went back to connecting";
        const int64_t connectedSince = sinceEntering(ConnectionStatus::State::Connected, milliseconds(5000));
        ASSERT_GE(connectedSince, 0) << "accepted, but the driver never saw the connection made";
        EXPECT_GE(connectedSince - connectingSince, 4999);
        EXPECT_LT(connectedSince - connectingSince, 7000);
    }
    bool waitForValue(double v, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (tags->getTagByIOA(1)->value.load() == v) return true;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
};

class Live : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::shutdown();
        drainLog();
    }
    void TearDown() override { drainLog(); }
};

TEST_F(Live, RefusedConnectionIsRetriedAfterTheDelay) {
    Outstation os;  // refuses for now
    Station st("127.0.0.1", os.port());
    st.handler->start();
    // Connecting from the thread's start through the refused attempt and the wait.
    const int64_t connectingSince = st.sinceEntering(ConnectionStatus::State::Connecting, milliseconds(3000));
    std::this_thread::sleep_for(milliseconds(1000));  // the first attempt has been refused by now
    os.listenNow();
    const int c = os.accept(seconds(8));
    ASSERT_GE(c, 0);
    st.expectReconnectDelayFrom(connectingSince);
    EXPECT_EQ(Outstation::read(c, 6), STARTDT_ACT);
    st.handler->stop();
}

TEST_F(Live, SessionSurvivesAPeerCloseAndStartsAfresh) {
    CaptureFd out(1);
    Outstation os;
    os.listenNow();
    Station st("127.0.0.1", os.port());
    // An interrogation for CA 7 still queued.
    const std::vector<uint8_t> leftOver = hexBytes("64 01 06 00 07 00 00 00 00 14");
    A::queueASDU(*st.handler, IEC104Frame(leftOver.data(), leftOver.size()));
    st.handler->start();

    int c = os.accept(seconds(3));
    ASSERT_GE(c, 0);
    EXPECT_EQ(Outstation::read(c, 6), STARTDT_ACT);
    // No I-frame before data transfer is confirmed.
    EXPECT_EQ(Outstation::read(c, 1, milliseconds(300)), "");
    Outstation::write(c, STARTDT_CON);
    // Then the queued frame as N(S) 0, and the interrogation the confirmation brings as N(S) 1.
    EXPECT_EQ(Outstation::read(c, 16), "68 0E 00 00 00 00 64 01 06 00 07 00 00 00 00 14");
    EXPECT_EQ(Outstation::read(c, 16), "68 0E 02 00 00 00 64 01 06 00 01 00 00 00 00 14");
    // M_ME_NC_1 spontaneous, CA 1, IOA 1 = 2.5f.
    Outstation::write(c, "68 12 00 00 04 00 0D 01 03 00 01 00 01 00 00 00 00 20 40 00");
    EXPECT_TRUE(st.waitForValue(2.5, milliseconds(3000)));

    // The outstation goes away in the middle of an APDU.
    Outstation::write(c, "68 0E 00 00");
    os.closeConnection(c);
    const int64_t connectingSince = st.sinceEntering(ConnectionStatus::State::Connecting, milliseconds(3000));
    c = os.accept(seconds(8));
    ASSERT_GE(c, 0);
    st.expectReconnectDelayFrom(connectingSince);

    // STARTDT act first again; both counters start from 0 and the old half
    // APDU does not swallow the new confirmation.
    EXPECT_EQ(Outstation::read(c, 6), STARTDT_ACT);
    Outstation::write(c, STARTDT_CON);
    EXPECT_EQ(Outstation::read(c, 16), "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");

    const auto stopAt = Clock::now();
    st.handler->stop();
    EXPECT_LT(secondsSince(stopAt), 1.0);
    EXPECT_EQ(Outstation::read(c, 1, milliseconds(1000)), "");  // closed by the stop

    const std::string text = out.text();
    EXPECT_NE(text.find("[RTU1] Server closed connection\n"), std::string::npos);
    EXPECT_EQ(text.find("Server closed connection"), text.rfind("Server closed connection"));
    EXPECT_NE(text.find("[RTU1] Thread exiting\n"), std::string::npos);
    if (HasFailure()) std::cout << text;
}

TEST_F(Live, AFrameOutOfSequenceClosesAndTheNextConnectionRecovers) {
    CaptureFd out(1);
    Outstation os;
    os.listenNow();
    Station st("127.0.0.1", os.port());
    st.handler->start();

    int c = os.accept(seconds(3));
    ASSERT_GE(c, 0);
    EXPECT_EQ(Outstation::read(c, 6), STARTDT_ACT);
    Outstation::write(c, STARTDT_CON);
    EXPECT_EQ(Outstation::read(c, 16), "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    // IOA 1 = 2.5f as N(S) 0, then 4.0f as N(S) 2: frame 1 was lost.
    Outstation::write(c, "68 12 00 00 02 00 0D 01 03 00 01 00 01 00 00 00 00 20 40 00");
    ASSERT_TRUE(st.waitForValue(2.5, milliseconds(3000)));
    Outstation::write(c, "68 12 04 00 02 00 0D 01 03 00 01 00 01 00 00 00 00 80 40 00");
    ASSERT_TRUE(Outstation::waitForClose(c, milliseconds(3000)));
    const int64_t connectingSince = st.sinceEntering(ConnectionStatus::State::Connecting, milliseconds(3000));
    EXPECT_EQ(st.tags->getTagByIOA(1)->value.load(), 2.5);
    os.closeConnection(c);

    // The normal reconnect, and the interrogation at STARTDT con brings the data back.
    c = os.accept(seconds(8));
    ASSERT_GE(c, 0);
    st.expectReconnectDelayFrom(connectingSince);
    EXPECT_EQ(Outstation::read(c, 6), STARTDT_ACT);
    Outstation::write(c, STARTDT_CON);
    EXPECT_EQ(Outstation::read(c, 16), "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    Outstation::write(c, "68 12 00 00 02 00 0D 01 14 00 01 00 01 00 00 00 00 80 40 00");
    EXPECT_TRUE(st.waitForValue(4.0, milliseconds(3000)));
    st.handler->stop();

    const auto lines = drainLog();
    int errors = 0;
    for (const std::string& l : lines) errors += l.rfind("ERROR ", 0) == 0;
    EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR [RTU1] Received N(S) 2, expected 1. Closing the connection..."),
              lines.end());
}

// Descriptors this process may still open, all taken; released by the destructor.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = dup(fd)) fds_.push_back(fd);
    }
    ~NoDescriptorsLeft() { release(); }
    void release() {
        for (int fd : fds_) close(fd);
        fds_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

TEST_F(Live, OutOfDescriptorsIsLoggedAtMostEveryTenSecondsAndRetried) {
    Station st("127.0.0.1", refusedPort());
    // A connection thread has run once: under UndefinedBehaviorSanitizer the
    // first virtual call of a thread's start checks its type with the help of
    // a pipe, which it could not get with no descriptor left.
    st.handler->start();
    st.handler->stop();
    drainLog();
    {
        NoDescriptorsLeft none;
        EXPECT_FALSE(A::connectSocket(*st.handler));
        EXPECT_FALSE(A::connectSocket(*st.handler));
        EXPECT_EQ(drainLog(), std::vector<std::string>{"ERROR [RTU1] Cannot get a socket: Too many open files. Retrying..."});
    }
    // At most one line per 10 s, whatever fails.
    const auto t = std::chrono::system_clock::now() + std::chrono::hours(1);
    A::logResourceError(*st.handler, "an eventfd", EMFILE, t);
    A::logResourceError(*st.handler, "a socket", ENFILE, t + seconds(9));
    A::logResourceError(*st.handler, "a socket", ENOMEM, t + seconds(10));
    EXPECT_EQ(drainLog(), (std::vector<std::string>{
                              "ERROR [RTU1] Cannot get an eventfd: Too many open files. Retrying...",
                              "ERROR [RTU1] Cannot get a socket: Cannot allocate memory. Retrying...",
                          }));

    // Started with no descriptor left: neither eventfd nor socket. Once
    // descriptors are free again the next attempt connects.
    Outstation os;
    os.listenNow();
    Station late("127.0.0.1", os.port());
    auto none = std::make_unique<NoDescriptorsLeft>();
    late.handler->start();
    // The first attempt has failed once it said so.
    std::vector<std::string> lines;
    for (const auto deadline = Clock::now() + seconds(5); lines.empty() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(milliseconds(10));
        lines = drainLog();
    }
    none.reset();
    const int c = os.accept(seconds(8));
    ASSERT_GE(c, 0);
    EXPECT_EQ(Outstation::read(c, 6), STARTDT_ACT);
    const auto stopAt = Clock::now();
    late.handler->stop();
    EXPECT_LT(secondsSince(stopAt), 1.0);
    for (const std::string& l : drainLog()) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "ERROR [RTU1] Cannot get an eventfd: Too many open files. Retrying...")
        << ::testing::PrintToString(lines);
    int errors = 0;
    for (const std::string& l : lines) errors += l.rfind("ERROR ", 0) == 0;
    EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
}

TEST_F(Live, StopIsPromptWhileWaitingToReconnect) {
    Outstation refusing;
    struct Case {
        const char* name;
        std::string ip;
        uint32_t port;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"refused", "127.0.0.1", refusing.port(), ""},
        {"not a dotted address", "localhost", 2404,
         "ERROR [RTU1] IpAddress 'localhost' is not a dotted IPv4 address, not connecting"},
        {"port above 65535", "127.0.0.1", 70000, "ERROR [RTU1] Port 70000 is above 65535, not connecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFd out(1);
        Station st(c.ip, c.port);
        st.handler->start();
        std::this_thread::sleep_for(milliseconds(300));  // now inside the 5 s wait
        const auto stopAt = Clock::now();
        st.handler->stop();
        EXPECT_LT(secondsSince(stopAt), 1.0);
        EXPECT_EQ(out.text(), "[RTU1] Thread exiting\n");
        const auto lines = drainLog();
        if (*c.logLine) {
            EXPECT_EQ(lines, std::vector<std::string>{c.logLine});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(Live, OnlyExactAddressesAreConnected) {
    Outstation os;
    os.listenNow();
    struct Case {
        std::string ip;
        uint32_t port;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", os.port(), true},
        {"127.0.0.1", 65536u + os.port(), false},  // not the port's low 16 bits
        {"", 2404, false},
        {"127.0.0.1 ", 2404, false},
        {"256.0.0.1", 2404, false},
        {"127.1", 2404, false},
        {"::1", 2404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
        Station st(c.ip, c.port);
        EXPECT_EQ(A::connectSocket(*st.handler), c.connects);
        EXPECT_EQ(A::sock(*st.handler) >= 0, c.connects);
        const auto lines = drainLog();
        EXPECT_EQ(lines.size(), c.connects ? 0u : 1u);
        if (!c.connects && !lines.empty()) {
            EXPECT_EQ(lines[0].rfind("ERROR [RTU1] ", 0), 0u);
            EXPECT_NE(lines[0].find(c.ip.empty() ? "''" : (c.port > 65535 ? std::to_string(c.port) : c.ip)),
                      std::string::npos);
        }
    }
    EXPECT_GE(os.accept(milliseconds(2000)), 0);  // the valid attempt arrived
}

}  // namespace
