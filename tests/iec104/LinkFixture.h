// A ClientHandler whose socket is one end of an AF_UNIX socketpair: the test
// holds the outstation's end, feeds octets into the handler and reads back
// exactly what it sent. Time is injected; the logging thread stays stopped
// and log lines are taken from the logger's queue.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/Hex.h"
#include "tags/TagManager.h"

// Every queued log message as "LEVEL text", oldest first; empties the queue.
inline std::vector<std::string> drainLogQueue() {
    std::vector<std::string> lines;
    Logger::LogMessage m;
    while (Logger::dequeue(m)) lines.push_back(std::string(Logger::levelToStr(m.level)) + " " + m.text);
    return lines;
}

inline int countContaining(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

// An I-frame as hex: N(S) ns, N(R) nr (15 bits on the wire), then the ASDU.
inline std::string iFrameHex(uint16_t ns, uint16_t nr, const std::string& asduHex = "") {
    std::vector<uint8_t> f = {0x68, 4, static_cast<uint8_t>(ns << 1), static_cast<uint8_t>((ns >> 7) & 0xFF),
                              static_cast<uint8_t>(nr << 1), static_cast<uint8_t>((nr >> 7) & 0xFF)};
    const std::vector<uint8_t> asdu = hexBytes(asduHex);
    f.insert(f.end(), asdu.begin(), asdu.end());
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return toHex(f);
}

// n I-frames without ASDU, numbered from ns on, each with N(R) nr.
inline std::string iFramesHex(uint16_t ns, int n, uint16_t nr = 0) {
    std::string out;
    for (int i = 0; i < n; ++i) out += iFrameHex(static_cast<uint16_t>(ns + i), nr) + " ";
    return out;
}

class LinkFixture : public ::testing::Test {
protected:
    using A = ClientHandlerTestAccess;
    using SteadyTime = ClientHandler::SteadyTime;
    using ms = std::chrono::milliseconds;
    using s = std::chrono::seconds;

    // An arbitrary steady time far from the clock epoch.
    const SteadyTime T0 = SteadyTime(std::chrono::hours(1000));

    void SetUp() override {
        Logger::shutdown();
        drainLogQueue();
        tags = std::make_shared<TagManager>();
        tags->addTag(std::make_unique<TagConfig>("F1", TagType::AI, 1, 1, false, false));
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.port = 2404;
        info.tagManager = tags;
        info.giInterval = 60;
        info.slaveAddress = 1;
        h = std::make_unique<ClientHandler>(std::move(info));
        connectPair();
        drainLogQueue();
    }

    void TearDown() override {
        h.reset();
        if (peer >= 0) close(peer);
        peer = -1;
        drainLogQueue();
    }

    // A fresh connected pair; the handler's end is non-blocking as in production.
    void connectPair() {
        if (peer >= 0) close(peer);
        A::disconnectSocket(*h);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        A::sock(*h) = fds[0];
        A::connState(*h) = 1;
        peer = fds[1];
    }

    // Everything the handler has sent since the last call, as hex.
    std::string sent() {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return toHex(out);
    }

    // Appends octets to rxBuffer and cuts them as one received chunk would be.
    void feed(const std::string& hex, SteadyTime now) {
        const std::vector<uint8_t> bytes = hexBytes(hex);
        std::vector<uint8_t>& rx = A::rxBuffer(*h);
        rx.insert(rx.end(), bytes.begin(), bytes.end());
        A::processRxBuffer(*h, now);
    }

    bool closed() { return A::sock(*h) < 0; }

    // Data transfer as after our STARTDT act and its confirmation (without
    // the interrogation the confirmation queues).
    void startDataTransfer() { A::startDtConfirmed(*h) = true; }

    std::shared_ptr<TagManager> tags;
    std::unique_ptr<ClientHandler> h;
    int peer = -1;
};
