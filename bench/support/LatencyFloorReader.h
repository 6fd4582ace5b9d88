// The latency floor: a minimal master on the same loopback stream that does
// nothing but what the protocol needs and stores the value the moment its
// frame has arrived. It waits as the driver's connection thread does (poll,
// then a non-blocking recv), sends STARTDT act, acknowledges every 8 I-frames
// and answers TESTFR act; no logging, no tag table. The value of the last
// short float received is published through an atomic, which the host loop
// polls exactly as it polls readTag.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "CeilingReader.h"

class LatencyFloorReader {
public:
    // Connects and starts the reader thread; false if the outstation cannot be reached.
    bool start(uint16_t port) {
        fd_ = CeilingReader::connectLoopback(port);
        if (fd_ < 0) return false;
        if (!CeilingReader::sendAll(fd_, CeilingReader::STARTDT_ACT, sizeof CeilingReader::STARTDT_ACT)) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    ~LatencyFloorReader() { stop(); }

    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // The value of the last short float received; 0 before the first.
    double value() const { return value_.load(std::memory_order_acquire); }

private:
    void run() {
        uint8_t buf[16 * 1024 + 256];
        std::size_t kept = 0;
        uint16_t vr = 0;
        unsigned unacked = 0;
        while (!stopping_.load(std::memory_order_relaxed)) {
            pollfd p{fd_, POLLIN, 0};
            // The time-out only bounds how long a stop waits.
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd_, buf + kept, sizeof buf - kept, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            const std::size_t size = kept + static_cast<std::size_t>(n);
            std::size_t pos = 0;
            while (size - pos >= 2) {
                const uint8_t* a = buf + pos;
                if (a[0] != 0x68) return;  // the stream lost its framing: the run fails by its count
                const std::size_t len = std::size_t(a[1]) + 2;
                if (size - pos < len) break;
                pos += len;
                if (len < 6) return;
                if ((a[2] & 0x01) == 0) {
                    vr = static_cast<uint16_t>((vr + 1) & 0x7FFF);
                    // Type 13, one object: IOA (3 octets), IEEE single, QDS.
                    if (len >= 20 && a[6] == 13 && (a[7] & 0x7F) >= 1) {
                        float v;
                        std::memcpy(&v, a + 15, sizeof v);
                        value_.store(double(v), std::memory_order_release);
                    }
                    if (++unacked >= CeilingReader::ACK_EVERY) {
                        const uint8_t s[] = {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(vr << 1),
                                             static_cast<uint8_t>(vr >> 7)};
                        if (!CeilingReader::sendAll(fd_, s, sizeof s)) return;
                        unacked = 0;
                    }
                } else if (a[2] == 0x43) {
                    if (!CeilingReader::sendAll(fd_, CeilingReader::TESTFR_CON, sizeof CeilingReader::TESTFR_CON))
                        return;
                }
            }
            kept = size - pos;
            if (kept > 0) std::memmove(buf, buf + pos, kept);
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<double> value_{0.0};
};
