// The ceiling of a blaster run: a minimal master on the same loopback stream
// with nothing but what the protocol needs. It sends STARTDT act, cuts the
// byte stream into APDUs, reads the IOA and float of every object of the
// short-float ASDUs, acknowledges every 8 I-frames and answers TESTFR act;
// no logging and no tag table (the last value per IOA goes into a flat array
// so the run can be checked). The discard reader only counts octets. With
// `ackEvery` 0 the ceiling reader sends no S-frame: for a sender that ignores
// k (mode A), the cost of the acknowledgements apart from the parsing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ProcessProbe.h"

namespace CeilingReader {

using Clock = std::chrono::steady_clock;

struct Result {
    bool ok = false;
    uint64_t objects = 0;
    uint64_t iFrames = 0;
    uint64_t octets = 0;
    Clock::time_point end{};  // last octet of the stream received
    double cpuSeconds = 0.0;  // this thread's CPU from connect to end
};

inline int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stalled run ends instead of hanging the benchmark.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline bool sendAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

constexpr uint8_t STARTDT_ACT[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
constexpr uint8_t TESTFR_CON[] = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};
constexpr std::size_t CHUNK = 64 * 1024;
constexpr unsigned ACK_EVERY = 8;

// Reads until `expectedObjects` short-float objects have arrived. lastValue[ioa - ioaFirst]
// gets the value of every object whose IOA lies in [ioaFirst, ioaFirst + lastValue.size()).
inline Result parseStream(uint16_t port, uint64_t expectedObjects, uint32_t ioaFirst, std::vector<float>& lastValue,
                          unsigned ackEvery = ACK_EVERY) {
    Result r;
    const double cpu0 = ProcessProbe::callingThreadCpuSeconds();
    const int fd = connectLoopback(port);
    if (fd < 0 || !sendAll(fd, STARTDT_ACT, sizeof STARTDT_ACT)) {
        if (fd >= 0) close(fd);
        return r;
    }
    std::vector<uint8_t> buf(CHUNK + 512);
    std::size_t kept = 0;
    uint16_t vr = 0;
    unsigned unacked = 0;
    while (r.objects < expectedObjects) {
        const ssize_t n = recv(fd, buf.data() + kept, CHUNK, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.octets += static_cast<uint64_t>(n);
        const std::size_t size = kept + static_cast<std::size_t>(n);
        std::size_t pos = 0;
        while (size - pos >= 2) {
            const uint8_t* a = buf.data() + pos;
            if (a[0] != 0x68 || a[1] < 4) {
                close(fd);
                return r;  // the stream lost its framing: not a valid run
            }
            const std::size_t len = std::size_t(a[1]) + 2;
            if (size - pos < len) break;
            pos += len;
            const uint8_t c1 = a[2];
            if ((c1 & 0x01) == 0) {
                ++r.iFrames;
                vr = static_cast<uint16_t>((vr + 1) & 0x7FFF);
                // ASDU: type, VSQ, cause, originator, two octets common address; then per object
                // 3 octets IOA, 4 octets IEEE single, 1 octet QDS.
                if (len >= 12 && a[6] == 13 && (a[7] & 0x80) == 0) {
                    const unsigned count = a[7] & 0x7F;
                    const uint8_t* o = a + 12;
                    const uint8_t* end = a + len;
                    for (unsigned i = 0; i < count && end - o >= 8; ++i, o += 8) {
                        const uint32_t ioa = uint32_t(o[0]) | uint32_t(o[1]) << 8 | uint32_t(o[2]) << 16;
                        float v;
                        std::memcpy(&v, o + 3, sizeof v);
                        if (ioa - ioaFirst < lastValue.size()) lastValue[ioa - ioaFirst] = v;
                        ++r.objects;
                    }
                }
                if (ackEvery != 0 && ++unacked >= ackEvery) {
                    const uint8_t s[] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(vr << 1),
                                         static_cast<uint8_t>(vr >> 7)};
                    if (!sendAll(fd, s, sizeof s)) break;
                    unacked = 0;
                }
            } else if (c1 == 0x43) {
                if (!sendAll(fd, TESTFR_CON, sizeof TESTFR_CON)) break;
            }
        }
        kept = size - pos;
        if (kept > 0) std::memmove(buf.data(), buf.data() + pos, kept);
    }
    r.end = Clock::now();
    r.cpuSeconds = ProcessProbe::callingThreadCpuSeconds() - cpu0;
    r.ok = r.objects >= expectedObjects;
    close(fd);
    return r;
}

// Mode A only: receives and discards until `expectedOctets` have arrived.
inline Result discardStream(uint16_t port, uint64_t expectedOctets) {
    Result r;
    const double cpu0 = ProcessProbe::callingThreadCpuSeconds();
    const int fd = connectLoopback(port);
    if (fd < 0 || !sendAll(fd, STARTDT_ACT, sizeof STARTDT_ACT)) {
        if (fd >= 0) close(fd);
        return r;
    }
    std::vector<uint8_t> buf(CHUNK);
    while (r.octets < expectedOctets) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.octets += static_cast<uint64_t>(n);
    }
    r.end = Clock::now();
    r.cpuSeconds = ProcessProbe::callingThreadCpuSeconds() - cpu0;
    r.ok = r.octets >= expectedOctets;
    close(fd);
    return r;
}

}  // namespace CeilingReader
