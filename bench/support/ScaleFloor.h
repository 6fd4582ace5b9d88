// The floor of bench_scale's start: a minimal master of the same outstations
// in one thread (epoll, no logging, no tag table, no thread per connection).
// It connects to every station at once, sends STARTDT act, answers the
// confirmation with the station interrogation, and counts the objects with
// cause "interrogated by station"; a station is done when it has sent them
// all. What it takes is what the outstations and the loopback stack need to
// serve 1,000 interrogations; the driver's start can be no faster.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ScaleFloor {

using Clock = std::chrono::steady_clock;

struct Station {
    int fd = -1;
    uint16_t commonAddress = 0;
    bool started = false;  // STARTDT act sent
    uint32_t values = 0;   // interrogated objects received
    std::vector<uint8_t> rx;
};

// Seconds from the first connect until every station has sent `valuesPerStation`
// interrogated objects; a negative number when that takes longer than `limit`.
inline double allValues(const std::vector<uint16_t>& ports, uint32_t valuesPerStation, std::chrono::seconds limit) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -1;
    std::vector<Station> stations(ports.size());
    const Clock::time_point t0 = Clock::now();
    std::size_t done = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        Station& s = stations[i];
        s.commonAddress = static_cast<uint16_t>(i + 1);
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(ports[i]);
        if (s.fd < 0 || (connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS))
            return -1;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &e);
    }
    const auto send = [](int fd, const uint8_t* p, std::size_t n) {
        return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    };
    bool failed = false;
    epoll_event events[256];
    while (!failed && done < stations.size() && Clock::now() - t0 < limit) {
        const int n = epoll_wait(ep, events, 256, 100);
        for (int k = 0; k < n && !failed; ++k) {
            Station& s = stations[events[k].data.u64];
            if (!s.started && (events[k].events & EPOLLOUT)) {
                static const uint8_t startDtAct[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
                failed = !send(s.fd, startDtAct, sizeof startDtAct);
                s.started = true;
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u64 = events[k].data.u64;
                epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &e);
            }
            if (!(events[k].events & EPOLLIN)) continue;
            uint8_t buf[4096];
            const ssize_t got = recv(s.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                failed = got == 0 || (errno != EAGAIN && errno != EINTR);
                continue;
            }
            s.rx.insert(s.rx.end(), buf, buf + got);
            std::size_t at = 0;
            while (s.rx.size() - at >= 2 && s.rx.size() - at >= std::size_t{2} + s.rx[at + 1]) {
                const uint8_t* apdu = s.rx.data() + at;
                const std::size_t size = std::size_t{2} + apdu[1];
                at += size;
                if (size == 6 && apdu[2] == 0x0B) {
                    // STARTDT con: the station interrogation, N(S) = N(R) = 0.
                    const uint8_t gi[] = {0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x64, 0x01, 0x06, 0x00,
                                          static_cast<uint8_t>(s.commonAddress & 0xFF),
                                          static_cast<uint8_t>(s.commonAddress >> 8), 0x00, 0x00, 0x00, 0x14};
                    failed = !send(s.fd, gi, sizeof gi);
                } else if (size >= 12 && (apdu[2] & 0x01) == 0 && (apdu[8] & 0x3F) == 20) {
                    const uint32_t before = s.values;
                    s.values += apdu[7] & 0x7F;
                    if (before < valuesPerStation && s.values >= valuesPerStation) ++done;
                }
            }
            s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (Station& s : stations)
        if (s.fd >= 0) close(s.fd);
    close(ep);
    return failed || done < stations.size() ? -1 : seconds;
}

}  // namespace ScaleFloor
