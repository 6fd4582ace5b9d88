// Counters of one simulated outstation since it was created.
#pragma once

#include <chrono>
#include <cstdint>

struct StationStats {
    uint64_t connections = 0;          // accepted
    uint64_t connectionsReplaced = 0;  // an open connection closed because the master connected again
    uint64_t iFramesIn = 0, sFramesIn = 0, uFramesIn = 0;
    uint64_t iFramesOut = 0, sFramesOut = 0, uFramesOut = 0;
    uint64_t octetsIn = 0, octetsOut = 0;
    uint64_t sequenceErrors = 0;   // master's N(S) differed from the expected one
    uint64_t badAcks = 0;          // master's N(R) acknowledged frames never sent
    uint64_t acksIn = 0;           // N(R) values that acknowledged at least one I-frame
    uint64_t protocolErrors = 0;   // framing errors and unknown U-frames; each closes the connection
    uint64_t t1Expiries = 0;       // connections closed because nothing was acknowledged within t1
    uint64_t asdusRejected = 0;    // answered negatively (causes 44 to 47, or P/N on the confirmation)
    uint64_t malformedAsdus = 0;   // too short for their header or object; ignored
    uint64_t interrogations = 0;   // general interrogations answered
    uint64_t counterInterrogations = 0;  // counter interrogations answered
    uint64_t commandsReceived = 0;  // commands and setpoints (45..51, 58..64) of a valid size
    uint64_t commandsExecuted = 0;  // executes confirmed positively
    uint64_t commandsRefused = 0;   // executes refused for want of a valid select
    uint64_t spontaneousSent = 0;  // objects sent with cause 3 (changes, setPoint, stream)
    uint64_t eventsDropped = 0;    // ASDUs dropped because the send queue was full
    uint64_t recordsDropped = 0;   // received APDUs beyond the record limit
    uint64_t kStalls = 0;          // times the window filled up (k unacknowledged I-frames)
    std::chrono::nanoseconds longestKStall{0};  // includes a stall still going on
    uint64_t streamObjectsSent = 0;
    bool streamDone = false;
    std::chrono::steady_clock::time_point streamStartedAt{}, streamDoneAt{};
    bool connected = false;
    bool started = false;  // STARTDT in force (on any connection)
    uint32_t connectionsOpen = 0;
    uint32_t startedNow = 0;       // connections in data transfer now
    uint32_t mostStartedAtOnce = 0;  // the most connections ever in data transfer at the same time
    uint64_t dataTransferMoves = 0;  // redundancy group: STARTDT on one connection stopped another
    uint64_t eventsHandedOn = 0;     // redundancy group: events moved to the next connection in data transfer
    uint64_t tlsHandshakes = 0;  // TLS sessions established
    uint64_t tlsFailures = 0;    // TLS handshakes that failed; each closed its connection
};
