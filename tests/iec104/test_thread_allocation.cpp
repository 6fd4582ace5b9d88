// A connection thread's life on the plain path allocates nothing from the
// heap: its first malloc or free would attach it to a malloc arena of its
// own (up to eight per core, each with its pages and its creation cost), so
// a thousand connections would carry a hundred arenas. This program replaces
// malloc and its relatives with a count of the calls made by threads named
// "104:..." that forwards to the C library's allocator; a listener on
// 127.0.0.1 plays the outstation, a bound port that does not listen one
// that refuses, and a listener with a full accept queue one whose host never
// answers (T0).
//
// Sanitizers bring their own allocator, which this program must not
// replace: under them the test is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "log/Logger.h"
#include "support/Hex.h"
#include "tags/TagManager.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IEC104_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define IEC104_OWN_ALLOCATOR 1
#endif
#endif

namespace {

std::atomic<long> connectionThreadCalls{0};

#ifndef IEC104_OWN_ALLOCATOR
// Whether the calling thread is a connection thread (named "104:<name>" before it does anything else).
void countCall() {
    char name[16] = {};
    if (prctl(PR_GET_NAME, name) == 0 && std::strncmp(name, "104:", 4) == 0)
        connectionThreadCalls.fetch_add(1, std::memory_order_relaxed);
}
#endif

}  // namespace

#ifndef IEC104_OWN_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t size) {
    countCall();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    countCall();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    countCall();
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p != nullptr) countCall();
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
    countCall();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    countCall();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) {
    countCall();
    *p = __libc_memalign(alignment, size);
    return *p != nullptr ? 0 : ENOMEM;
}
void* valloc(size_t size) {
    countCall();
    return __libc_valloc(size);
}
void* pvalloc(size_t size) {
    countCall();
    return __libc_pvalloc(size);
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Exactly n octets as hex, or what arrived before the time-out.
std::string readHex(int c, std::size_t n) {
    std::vector<uint8_t> out;
    const auto deadline = Clock::now() + milliseconds(3000);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{c, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
        uint8_t buf[256];
        const ssize_t got = recv(c, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return toHex(out);
}

void writeHex(int c, const std::string& hex) {
    const std::vector<uint8_t> bytes = hexBytes(hex);
    ASSERT_EQ(send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A TCP socket bound to a free loopback port (listening with `backlog`
// unless it is -1), and that port.
int loopbackSocket(int backlog, uint16_t& port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog >= 0 && listen(s, backlog) != 0) || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    port = ntohs(addr.sin_port);
    return s;
}

// The connection settings of station NAME (common address `ca`) on a loopback port.
MasterInfo station(const char* name, uint16_t port, int ca, std::shared_ptr<ConnectionStatus> status) {
    MasterInfo info;
    info.name = name;
    info.ipAddress = "127.0.0.1";
    info.port = port;
    info.slaveAddress = ca;
    info.status = std::move(status);
    return info;
}

// The connection's last error once it has one, or "" after `ms`.
std::string firstError(const ConnectionStatus& status, int ms) {
    char error[ConnectionStatus::ERROR_TEXT_SIZE] = {};
    const auto deadline = Clock::now() + milliseconds(ms);
    while (Clock::now() < deadline && status.lastError(error, sizeof error) == 0)
        std::this_thread::sleep_for(milliseconds(5));
    return error;
}

TEST(ConnectionThreadAllocation, ConnectDataTransferInterrogationValuesAndTestFrames) {
#ifdef IEC104_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#endif
    // The count works: a thread of that name that allocates is seen (and
    // std::thread frees its start record in the thread, at its end).
    std::thread probe([] {
        prctl(PR_SET_NAME, "104:probe");
        void* volatile p = std::malloc(16);
        std::free(p);
    });
    probe.join();
    ASSERT_GE(connectionThreadCalls.exchange(0), 2);

    Logger::shutdown();  // lines stay in the ring; no logging thread
    // A host has written to its standard output before: the stream's buffer
    // exists (the driver prints a few lines there directly).
    std::fputs("connection thread allocation test\n", stdout);
    std::fflush(stdout);
    uint16_t port = 0;
    const int listener = loopbackSocket(1, port);
    ASSERT_GE(listener, 0);

    auto tags = std::make_shared<TagManager>();
    tags->addTag(std::make_unique<TagConfig>("F1", TagType::AI, 1, 1, false, false));
    tags->addTag(std::make_unique<TagConfig>("F2", TagType::AI, 2, 1, false, false));
    auto liveStatus = std::make_shared<ConnectionStatus>("RTU1", "127.0.0.1", port, 1, 1);
    MasterInfo info = station("RTU1", port, 1, liveStatus);
    info.tagManager = tags;
    info.giInterval = 60;
    ClientHandler handler(std::move(info));
    handler.start();

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    const int c = accept(listener, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(readHex(c, 6), "68 04 07 00 00 00");
    writeHex(c, "68 04 0B 00 00 00");
    EXPECT_EQ(readHex(c, 16), "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    // Interrogation confirmed, two short floats (1.5, 2.5), the second APDU
    // cut in two sends, then the termination and a test frame.
    writeHex(c, "68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14");
    writeHex(c, "68 12 02 00 02 00 0D 01 14 00 01 00 01 00 00 00 00 C0 3F 00");
    writeHex(c, "68 12 04 00 02 00 0D 01 14 00 01 00 02 00");
    std::this_thread::sleep_for(milliseconds(50));
    writeHex(c, "00 00 00 20 40 00");
    writeHex(c, "68 0E 06 00 02 00 64 01 0A 00 01 00 00 00 00 14");
    writeHex(c, "68 04 43 00 00 00");
    EXPECT_EQ(readHex(c, 6), "68 04 83 00 00 00");
    const auto deadline = Clock::now() + milliseconds(3000);
    while (Clock::now() < deadline && tags->getTagByIOA(2)->value.load() != 2.5)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(tags->getTagByIOA(1)->value.load(), 1.5);
    EXPECT_EQ(tags->getTagByIOA(2)->value.load(), 2.5);

    // The outstation goes away: NT on the tags, the line, the reconnect wait.
    close(c);
    EXPECT_EQ(firstError(*liveStatus, 3000), "Server closed connection");

    // A station that refuses the connection: the attempt, its error, the wait.
    uint16_t closedPort = 0;
    const int refusing = loopbackSocket(-1, closedPort);
    auto status = std::make_shared<ConnectionStatus>("RTU2", "127.0.0.1", closedPort, 2, 2);
    ClientHandler refused(station("RTU2", closedPort, 2, status));
    refused.start();
    EXPECT_EQ(firstError(*status, 3000), "connect: Connection refused");

    // A station whose host never answers the connection request (its accept
    // queue is full): T0 applied from the file ends each attempt.
    uint16_t silentPort = 0;
    const int silent = loopbackSocket(0, silentPort);
    sockaddr_in silentAddr{};
    silentAddr.sin_family = AF_INET;
    silentAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    silentAddr.sin_port = htons(silentPort);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr*>(&silentAddr), sizeof silentAddr);
        fillers.push_back(f);
    }
    auto silentStatus = std::make_shared<ConnectionStatus>("RTU3", "127.0.0.1", silentPort, 3, 3);
    MasterInfo timed = station("RTU3", silentPort, 3, silentStatus);
    timed.settings.applyTimers = true;
    timed.t0 = 1;
    ClientHandler unanswered(std::move(timed));
    unanswered.start();
    EXPECT_EQ(firstError(*silentStatus, 10000), "connect: timed out (T0 = 1 s)");

    EXPECT_EQ(connectionThreadCalls.load(), 0);
    // Nor does its end: a free there (std::thread's start record) needs
    // the thread's malloc cache, and so an arena, as a malloc does.
    unanswered.stop();
    refused.stop();
    handler.stop();
    EXPECT_EQ(connectionThreadCalls.load(), 0);
    for (int f : fillers) close(f);
    close(silent);
    close(refusing);
    close(listener);
    Logger::LogMessage m;
    while (Logger::dequeue(m)) {
    }
}

}  // namespace
