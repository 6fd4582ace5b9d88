// One simulated outstation (controlled station): a listening socket, at most one master connection,
// the link procedures of the controlled side, its points and its deliberate faults.
//
// Driven by SimServer's event loop, which holds its lock around every call; nothing here is thread-safe.
#pragma once

#include "Fault.h"
#include "NumberedStream.h"
#include "ReceivedApdu.h"
#include "SimTlsConnection.h"
#include "SimTlsContext.h"
#include "StationConfig.h"
#include "StationStats.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class SimStation {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    static constexpr Time NEVER = Time::max();
    static constexpr std::size_t MAX_PENDING_ASDUS = 65536;

    SimStation(uint32_t index, StationConfig config);
    ~SimStation();
    SimStation(const SimStation&) = delete;
    SimStation& operator=(const SimStation&) = delete;

    // Binds and listens, and registers the listening socket with the loop's epoll set.
    // False with one line in error (bad address, port in use, bad stream configuration).
    bool open(int epollFd, std::string& error);
    uint16_t port() const { return port_; }
    const StationConfig& config() const { return cfg_; }

    // epoll data of the listening socket and of connection number `generation`.
    static uint64_t listenTag(uint32_t index) { return uint64_t(index) << 1; }
    static uint64_t connTag(uint32_t index, uint32_t generation) {
        return (uint64_t(generation) << 32) | (uint64_t(index) << 1) | 1;
    }

    // Event loop side. scratch is the loop's receive buffer.
    void onListenReadable(Time now);
    void onConnectionEvent(uint32_t generation, uint32_t events, Time now, std::vector<uint8_t>& scratch);
    void onTimer(Time now);
    Time nextDeadline() const { return deadline_; }

    // Test and tool side.
    // Sets a point and, with send, sends it spontaneously (cause 3) now. False for an unknown IOA.
    bool setPoint(uint32_t ioa, double value, std::optional<uint8_t> quality, bool send, Time now);
    // Queues one ASDU as a numbered I-frame (subject to STARTDT and k). False when the queue is full.
    bool sendAsdu(std::vector<uint8_t> asdu, Time now);
    // Writes octets as they are, ahead of nothing and numbered by nothing.
    void sendRaw(const std::vector<uint8_t>& octets, Time now);
    // A one-shot fault happens now (on the open connection); a lasting one is in force from now on.
    void setFault(Fault fault, Time now);
    // From the next command on.
    void setCommandBehaviour(const CommandBehaviour& behaviour) { cfg_.commands = behaviour; }
    void dropConnection(bool reset, Time now);

    StationStats stats(Time now) const;
    std::vector<ReceivedApdu> received() const { return {records_.begin(), records_.end()}; }
    void clearReceived() { records_.clear(); }
    // For a stream with recordSendTimes: when each frame's last octet was handed to the socket.
    const std::vector<Time>& sendTimes() const { return sendTimes_; }

private:
    // Connection and socket (SimStation.cpp).
    void adopt(int fd, Time now);
    void disconnect(Time now, bool reset = false);
    void updateEpoll();
    void readSome(Time now, std::vector<uint8_t>& scratch);
    void flush(Time now);
    void noteWritten();
    void queueOctets(const uint8_t* p, std::size_t n);
    void recomputeDeadline();
    void record(const uint8_t* p, std::size_t n, Time now);
    void print(const char* direction, const uint8_t* p, std::size_t n) const;
    bool paced() const { return lasting_ == Fault::Trickle || lasting_ == Fault::SplitApdu; }
    // The connection's octets in and out: through the TLS session when the station serves TLS.
    ssize_t recvOctets(uint8_t* p, std::size_t n);
    ssize_t sendOctets(const uint8_t* p, std::size_t n);
    // One step of a TLS handshake; false once the connection is closed for it.
    bool stepTlsHandshake(Time now);

    // APCI: framing, sequence numbers, window (SimStationApci.cpp).
    void consume(Time now);
    void handleApdu(const uint8_t* apdu, std::size_t n, Time now);
    void handleUFrame(uint8_t function, Time now);
    void acknowledge(uint16_t nr, Time now);
    void sendU(uint8_t function);
    void sendS();
    bool windowOpen() const;
    void fillWindow(Time now);
    void appendIFrame(const std::vector<uint8_t>& asdu, Time now);
    void appendStreamFrame(Time now);
    bool streamFrameDue(Time now) const;
    Time streamFrameDueAt() const;
    void noteIFrameOut(Time now);
    void protocolError(const uint8_t* p, std::size_t n, Time now);
    void closeOnError(Time now);

    // ASDUs: commands from the master and data towards it (SimStationAsdu.cpp).
    void handleAsdu(const uint8_t* asdu, std::size_t n, Time now);
    void interrogate(const uint8_t* asdu, std::size_t n, Time now);
    void answer(const uint8_t* asdu, std::size_t n, uint8_t cot, bool negative, bool ownAddress);
    bool queueAsdu(std::vector<uint8_t> asdu);
    void queuePoints(const std::vector<std::size_t>& indices, uint8_t cot, bool plainTypes);
    uint16_t sendAddress() const;

    // Commands and setpoints, counter interrogation (SimStationCommands.cpp).
    static bool isCommandType(uint8_t type);
    void handleCommand(const uint8_t* asdu, std::size_t n, Time now);
    // answer() with our address, at once or, for CommandReply::Late, when due.
    void reply(const uint8_t* asdu, std::size_t n, uint8_t cot, bool negative, Time now);
    void sendLateReplies(Time now);
    void interrogateCounters(const uint8_t* asdu, std::size_t n);

    // Schedules: changes, the stream, one-shot faults (SimStationSchedule.cpp).
    void onStartDt(Time now);
    void applyChanges(Time now);
    void runOneShotFault(Fault fault, Time now);

    uint32_t index_;
    StationConfig cfg_;
    int epollFd_ = -1;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::unordered_map<uint32_t, std::size_t> byIoa_;
    bool hasRates_ = false;

    // Connection.
    std::unique_ptr<SimTlsContext> tlsContext_;  // set when the station serves TLS
    std::unique_ptr<SimTlsConnection> tls_;      // the open connection's session
    int fd_ = -1;
    uint32_t generation_ = 0;
    uint32_t epollMask_ = 0;
    bool wantWrite_ = false;
    std::vector<uint8_t> rx_;
    std::vector<uint8_t> out_;
    std::size_t outOff_ = 0;
    uint64_t queuedTotal_ = 0;   // octets ever queued on this connection
    uint64_t writtenTotal_ = 0;  // octets ever handed to the socket on this connection
    Time nextPaceAt_{};

    // Link state.
    bool started_ = false;
    uint16_t vs_ = 0, vr_ = 0;  // next N(S) to send, next N(S) expected
    uint16_t ackedTo_ = 0;      // oldest N(S) not yet acknowledged by the master
    uint64_t unacked_ = 0;      // I-frames sent and not acknowledged
    uint32_t recvUnacked_ = 0;  // I-frames received and not acknowledged
    Time firstRecvUnackedAt_{};
    Time t1Ref_{};
    Time stallSince_ = NEVER;
    std::deque<std::vector<uint8_t>> pending_;

    // Stream.
    NumberedStream stream_;
    bool streamActive_ = false;
    uint64_t streamNext_ = 0;
    Time streamStart_{};
    uint64_t streamEndMark_ = 0;  // writtenTotal_ at which the last frame is out; 0: not queued yet
    std::deque<std::pair<uint64_t, uint64_t>> sendMarks_;  // (queuedTotal_ after frame, frame)
    std::vector<Time> sendTimes_;

    // Schedules and faults.
    Fault lasting_ = Fault::None;
    Fault oneShot_ = Fault::None;
    Time faultAt_ = NEVER;
    uint32_t faultConnectionsDone_ = 0;
    uint32_t faultRanOn_ = 0;  // connection generation the last one-shot fault hit
    Time nextChange_ = NEVER;
    Time lastChangeAt_{};
    uint32_t garbageSeed_;

    // Commands: the select held per IOA, replies waiting for their time.
    struct HeldSelect {
        uint8_t type;
        std::vector<uint8_t> element;
        Time at;
    };
    std::unordered_map<uint32_t, HeldSelect> selects_;
    struct LateReply {
        Time due;
        std::vector<uint8_t> asdu;  // empty: the return information of point `point`
        std::size_t point;
    };
    std::deque<LateReply> late_;

    StationStats stats_;
    std::deque<ReceivedApdu> records_;
    Time deadline_ = NEVER;
};
