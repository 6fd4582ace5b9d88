// One master connection of a simulated outstation: its socket, its framing buffers and its own
// link state (sequence numbers, window, STARTDT), the stream it is sent and its held commands.
//
// A station holds one of these per accepted connection; everything here belongs to that
// connection alone and starts afresh with the next one.
#pragma once

#include "SimTlsConnection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

struct SimLink {
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // An ASDU waiting for the window. `event`: data of the station (spontaneous, changes) that a
    // redundancy group hands on to the next connection in data transfer if this one does not
    // deliver it; replies to this connection's requests stay with it.
    struct Queued {
        std::vector<uint8_t> asdu;
        bool event = false;
    };
    struct HeldSelect {
        uint8_t type;
        std::vector<uint8_t> element;
        Time at;
    };
    struct LateReply {
        Time due;
        std::vector<uint8_t> asdu;  // empty: the return information of point `point`
        std::size_t point;
    };

    uint32_t id = 0;    // the station's connection number; the epoll tag carries it
    std::size_t path = 0;  // the listening address it came in on
    int fd = -1;
    std::unique_ptr<SimTlsConnection> tls;
    uint32_t epollMask = 0;
    bool wantWrite = false;
    bool silent = false;  // the path is cut by silence: read and record, never answer
    std::vector<uint8_t> rx;
    std::vector<uint8_t> out;
    std::size_t outOff = 0;
    uint64_t queuedTotal = 0;   // octets ever queued on this connection
    uint64_t writtenTotal = 0;  // octets ever handed to the socket on this connection
    Time nextPaceAt{};

    bool started = false;
    uint16_t vs = 0, vr = 0;  // next N(S) to send, next N(S) expected
    uint16_t ackedTo = 0;     // oldest N(S) not yet acknowledged by the master
    uint64_t unacked = 0;     // I-frames sent and not acknowledged
    uint32_t recvUnacked = 0; // I-frames received and not acknowledged
    Time firstRecvUnackedAt{};
    Time lastRxAt{};  // the last APDU received: t3 counts from it
    Time t1Ref{};
    Time stallSince = Time::max();
    std::deque<Queued> pending;
    // In a redundancy group: every I-frame sent and not acknowledged, oldest first (an empty
    // ASDU for a stream frame), so that events can move on to the next connection.
    std::deque<Queued> inFlight;

    bool streamActive = false;
    uint64_t streamNext = 0;
    Time streamStart{};
    uint64_t streamEndMark = 0;  // writtenTotal at which the last frame is out; 0: not queued yet
    std::deque<std::pair<uint64_t, uint64_t>> sendMarks;  // (queuedTotal after frame, frame)

    Time faultAt = Time::max();
    bool faultRan = false;  // the one-shot fault has hit this connection

    std::unordered_map<uint32_t, HeldSelect> selects;
    std::deque<LateReply> late;
    Time deadline = Time::max();
};
