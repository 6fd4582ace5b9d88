// The byte stream one connection receives: octets go into rxBuffer in pieces
// as recv would deliver them, are cut by processRxBuffer and decoded into a
// tag table, while the timers run on an injected clock. The handler's socket
// is one end of a socketpair whose other end is drained, so every answer the
// handler sends (S-frames, TESTFR con, interrogations) really goes out. A
// connection the handler closes is replaced by a fresh pair, as the
// connection thread would reconnect, and the rest of the input goes there.
//
// Input: octet 0 chooses how the stream arrives; the rest is the stream.
//   bit 7 clear: pieces of 1 + 4 * (bits 0-6) octets (1 to 509) appended to
//     rxBuffer and cut by processRxBuffer, timers on an injected clock;
//   bit 7 set: pieces of 1 + 128 * (bits 0-6) octets (1 to 16257) written to
//     the peer and taken in by receiveChunk, the connection thread's own recv
//     path (which cuts APDUs where they arrive), timers on the real clock
//     moved on by the same amount per pass.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "support/ClientHandlerTestAccess.h"

namespace {

using A = ClientHandlerTestAccess;

// One pass of the connection loop takes at least this long on the injected
// clock, so a few pieces reach t2 (10 s), t1 (15 s), t3 (20 s) and the
// interrogation interval.
constexpr std::chrono::milliseconds PASS_TIME{2500};

std::shared_ptr<TagManager> g_tags;

MasterInfo makeInfo() {
    MasterInfo info;
    info.name = "FUZZ";
    info.ipAddress = "127.0.0.1";
    info.port = 2404;
    info.tagManager = g_tags;
    info.giInterval = 5;
    info.slaveAddress = 1;
    return info;
}

class Link {
public:
    explicit Link(ClientHandler& h) : h_(h) {}
    ~Link() {
        if (peer_ >= 0) close(peer_);
    }

    // What the connection thread does when a connection is established.
    bool connect(ClientHandler::SteadyTime now) {
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        A::sock(h_) = fds[0];
        peer_ = fds[1];
        A::onConnected(h_, now);
        A::sendActFrame(h_, ApciCodec::STARTDT_ACT, now);
        A::startDtSent(h_) = true;
        return true;
    }

    // The drain of txQueue in a pass that finds the socket writable.
    void sendQueued(ClientHandler::SteadyTime now) { A::sendQueuedFrames(h_, now); }

    // Writes all of a piece to the handler's end; false if the pair is gone.
    bool deliver(const uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = send(peer_, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void drainPeer() {
        uint8_t buf[4096];
        while (recv(peer_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

private:
    ClientHandler& h_;
    int peer_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    Logger::setLevel(Logger::DEBUG);
    g_tags = fuzz::makeTags();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool viaSocket = (data[0] & 0x80) != 0;
    const std::size_t piece = 1 + static_cast<std::size_t>(data[0] & 0x7F) * (viaSocket ? 128 : 4);
    ++data;
    --size;

    ClientHandler h(makeInfo());
    Link link(h);
    ClientHandler::SteadyTime now =
        viaSocket ? std::chrono::steady_clock::now() : ClientHandler::SteadyTime(std::chrono::hours(1000));
    if (!link.connect(now)) return 0;

    std::vector<uint8_t>& rx = A::rxBuffer(h);
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        if (viaSocket) {
            if (!link.deliver(data + pos, n)) break;
            while (A::sock(h) >= 0 && A::receiveChunk(h)) {
            }
        } else {
            rx.insert(rx.end(), data + pos, data + pos + n);
            A::processRxBuffer(h, now);
        }
        pos += n;
        // What stays behind is at most one incomplete APDU (length octet + 2 <= 257) or a stray octet.
        if (rx.size() >= ApciCodec::MAX_CUT_APDU_SIZE) __builtin_trap();
        if (rx.size() >= 2 && rx[0] != ApciCodec::START_OCTET) __builtin_trap();
        // Never more of our own I-frames unacknowledged than the window k.
        if (static_cast<uint16_t>(A::sendSeq(h) - A::ackSeq(h)) > ApciCodec::SEND_WINDOW_K) __builtin_trap();

        now += PASS_TIME;
        if (A::sock(h) >= 0) link.sendQueued(now);
        if (A::sock(h) >= 0) A::processTimers(h, now);
        if (A::sock(h) < 0 && !link.connect(now)) break;
        link.drainPeer();
        fuzz::drainLog();
    }
    fuzz::drainLog();
    return 0;
}
