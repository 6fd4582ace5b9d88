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
//
// The connection has command tags, clock synchronisation and counter
// interrogation: on every pass the host writes one command tag, so the
// stream's command replies meet pending commands (selects, executes) and the
// timeouts and link losses cut them off. Aborts if a command frame is ever
// sent more often than the host's accepted writes allow.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/CommandTracker.h"
#include "support/ClientHandlerTestAccess.h"

namespace {

using A = ClientHandlerTestAccess;

// One pass of the connection loop takes at least this long on the injected
// clock, so a few pieces reach t2 (10 s), t1 (15 s), t3 (20 s) and the
// interrogation interval.
constexpr std::chrono::milliseconds PASS_TIME{2500};

std::shared_ptr<TagManager> g_tags;

// Command tags at addresses the seeds use: direct and select-before-operate,
// with and without time tag, with short timeouts so passes reach them.
struct FuzzCommand {
    CommandTagConfig config;
    double value;
};
const FuzzCommand COMMANDS[] = {
    {{45, 10, 0, false, 5}, 1},   {{45, 11, 1, true, 5}, 0},  {{46, 110, 0, true, 15}, 2},
    {{48, 20, 0, false, 5}, 0.5}, {{50, 40, 3, true, 5}, 1},  {{51, 60, 0, false, 5}, 7},
    {{58, 101, 0, true, 5}, 1},   {{63, 40, 0, false, 5}, 1}, {{47, 61, 0, false, 15}, 2},
};
constexpr std::size_t COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

MasterInfo makeInfo(std::shared_ptr<CommandTracker> commands) {
    MasterInfo info;
    info.name = "FUZZ";
    info.ipAddress = "127.0.0.1";
    info.port = 2404;
    info.tagManager = g_tags;
    info.giInterval = 5;
    info.slaveAddress = 1;
    info.commands = std::move(commands);
    info.control.clockSync = true;
    info.control.clockSyncInterval = 5;
    info.control.counterInterrogation = true;
    info.control.counterInterval = 7;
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

    // Reads what the handler sent and counts its command frames per slot:
    // selects and executes (S/E clear, or no S/E at all).
    void drainPeer() {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out_.insert(out_.end(), buf, buf + n);
        std::size_t pos = 0;
        while (out_.size() - pos >= 2 && out_.size() - pos >= std::size_t{out_[pos + 1]} + 2u) {
            const std::size_t len = out_[pos + 1] + 2u;
            if (len >= 6 + 10 && (out_[pos + 2] & 1) == 0) countCommand(out_.data() + pos + 6, len - 6);
            pos += len;
        }
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    // A new pair: a frame cut by the old one's end is not continued here.
    void forgetPartial() { out_.clear(); }

    std::size_t selects[COMMAND_COUNT] = {};
    std::size_t executes[COMMAND_COUNT] = {};

private:
    void countCommand(const uint8_t* a, std::size_t n) {
        const uint32_t ioa = static_cast<uint32_t>(a[6] | a[7] << 8 | a[8] << 16);
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            const CommandTagConfig& c = COMMANDS[i].config;
            if (a[0] != c.typeId || ioa != c.ioa) continue;
            // S/E is bit 7 of the qualifier octet, after the element's value.
            const uint8_t base = c.typeId >= 58 ? c.typeId - 13 : c.typeId;
            const std::size_t qualifier = base == 50 ? 13 : base == 48 || base == 49 ? 11 : 9;
            const bool select = c.select && n > qualifier && (a[qualifier] & 0x80);
            ++(select ? selects[i] : executes[i]);
        }
    }

    ClientHandler& h_;
    int peer_ = -1;
    std::vector<uint8_t> out_;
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

    auto tracker = std::make_shared<CommandTracker>("FUZZ", 1);
    for (const FuzzCommand& c : COMMANDS) tracker->add("C", c.config);
    std::size_t accepted[COMMAND_COUNT] = {};
    std::size_t pass = 0;

    ClientHandler h(makeInfo(tracker));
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
        // The host writes one command tag per pass.
        const std::size_t slot = pass++ % COMMAND_COUNT;
        if (tracker->submit(static_cast<uint32_t>(slot), COMMANDS[slot].value, now,
                            std::chrono::system_clock::now()) == CommandTracker::Submit::Queued)
            ++accepted[slot];
        if (A::sock(h) >= 0) link.sendQueued(now);
        if (A::sock(h) >= 0) A::processTimers(h, now);
        link.drainPeer();
        // Each accepted write is one select (or one execute without select);
        // an execute after a select needs that select.
        for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
            const bool sbo = COMMANDS[i].config.select;
            if ((sbo ? link.selects[i] : link.executes[i]) > accepted[i]) __builtin_trap();
            if (sbo && link.executes[i] > link.selects[i]) __builtin_trap();
        }
        if (A::sock(h) < 0) {
            link.forgetPartial();
            if (!link.connect(now)) break;
        }
        fuzz::drainLog();
    }
    fuzz::drainLog();
    return 0;
}
