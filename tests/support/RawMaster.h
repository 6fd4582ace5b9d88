// A tiny blocking master for simulator tests: connects to a loopback port, sends hex, cuts what it
// receives into APDUs.
#pragma once

#include "support/Hex.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A blocking TCP client that cuts what it receives into APDUs.
class RawMaster {
public:
    explicit RawMaster(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawMaster() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send(const std::string& hex) { sendBytes(hexBytes(hex)); }
    void sendBytes(const std::vector<uint8_t>& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    // An I-frame with this master's own N(S) and the given N(R).
    void sendI(const std::string& asduHex, uint16_t nr) { sendBytes(iFrame(asduHex, nr)); }
    // The octets of that I-frame, numbered but not sent: several go out in one
    // send when a test must not depend on how far apart they arrive.
    std::vector<uint8_t> iFrame(const std::string& asduHex, uint16_t nr) {
        const std::vector<uint8_t> asdu = hexBytes(asduHex);
        std::vector<uint8_t> f = hexBytes("68 00 00 00 00 00");
        f[1] = static_cast<uint8_t>(asdu.size() + 4);
        f[2] = static_cast<uint8_t>(ns_ << 1);
        f[3] = static_cast<uint8_t>(ns_ >> 7);
        f[4] = static_cast<uint8_t>(nr << 1);
        f[5] = static_cast<uint8_t>(nr >> 7);
        for (uint8_t b : asdu) f.push_back(b);
        ++ns_;
        return f;
    }
    void setNs(uint16_t ns) { ns_ = ns; }

    // The next APDU as hex, "" on time-out, "EOF" when the peer closed, "RESET" on a reset.
    std::string next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buf_.size() >= 2 && buf_[0] == 0x68 && buf_.size() >= std::size_t(buf_[1]) + 2) {
                std::vector<uint8_t> f(buf_.begin(), buf_.begin() + buf_[1] + 2);
                buf_.erase(buf_.begin(), buf_.begin() + buf_[1] + 2);
                return toHex(f);
            }
            if (!buf_.empty() && buf_[0] != 0x68) return "NOT-APDU " + toHex(buf_);
            const std::string r = readMore(end);
            if (r == "TIMEOUT") return buf_.empty() ? "" : "PARTIAL " + toHex(buf_);
            if (!r.empty()) return r;
        }
    }
    // Everything that arrives until the peer closes or the time is up.
    std::vector<uint8_t> drain(std::chrono::milliseconds timeout, std::string* how = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string r;
        while ((r = readMore(end)).empty()) {
        }
        if (how) *how = r;
        std::vector<uint8_t> out;
        out.swap(buf_);
        return out;
    }

private:
    std::string readMore(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "TIMEOUT";
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "TIMEOUT";
        uint8_t tmp[4096];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0) return "EOF";
        if (n < 0) return errno == ECONNRESET ? "RESET" : "ERROR";
        buf_.insert(buf_.end(), tmp, tmp + n);
        return "";
    }

    int fd_ = -1;
    bool connected_ = false;
    uint16_t ns_ = 0;
    std::vector<uint8_t> buf_;
};

