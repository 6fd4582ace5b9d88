// One simulated outstation (controlled station): its listening sockets (one per path), its master
// connections (SimLink, each with its own link state), the link procedures of the controlled side,
// its points and its deliberate faults.
//
// Driven by SimServer's event loop, which holds its lock around every call; nothing here is thread-safe.
// The procedures of one connection work on `c_`, the connection being served: every entry point
// sets it before it reads or answers, and closed connections are removed only when the entry
// point ends (reap), so a procedure may go on checking c_->fd after it closed the connection.
#pragma once

#include "Fault.h"
#include "NumberedStream.h"
#include "PathCut.h"
#include "PathStats.h"
#include "ReceivedApdu.h"
#include "SimLink.h"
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

    // Binds and listens on every path, and registers the listening sockets with the loop's epoll set.
    // False with one line in error (bad address, port in use, bad stream configuration).
    bool open(int epollFd, std::string& error);
    uint16_t port() const { return port_; }
    std::size_t pathCount() const { return listeners_.size(); }
    uint16_t port(std::size_t path) const { return path < listeners_.size() ? listeners_[path].port : 0; }
    const StationConfig& config() const { return cfg_; }
    bool isGroup() const { return group_; }

    // epoll data of listening path `path` and of connection number `id`.
    static uint64_t listenTag(uint32_t index, uint32_t path) { return (uint64_t(path) << 32) | (uint64_t(index) << 1); }
    static uint64_t connTag(uint32_t index, uint32_t id) { return (uint64_t(id) << 32) | (uint64_t(index) << 1) | 1; }

    // Event loop side. scratch is the loop's receive buffer.
    void onListenReadable(uint32_t path, Time now);
    void onConnectionEvent(uint32_t id, uint32_t events, Time now, std::vector<uint8_t>& scratch);
    void onTimer(Time now);
    Time nextDeadline() const { return deadline_; }

    // Test and tool side.
    // Sets a point and, with send, sends it spontaneously (cause 3) now. False for an unknown IOA.
    bool setPoint(uint32_t ioa, double value, std::optional<uint8_t> quality, bool send, Time now);
    // Queues one ASDU as a numbered I-frame (subject to STARTDT and k). False when the queue is full.
    bool sendAsdu(std::vector<uint8_t> asdu, Time now);
    // Writes octets as they are, ahead of nothing and numbered by nothing, on every open connection.
    void sendRaw(const std::vector<uint8_t>& octets, Time now);
    // A one-shot fault happens now (on the open connections); a lasting one is in force from now on.
    void setFault(Fault fault, Time now);
    // From the next command on.
    void setCommandBehaviour(const CommandBehaviour& behaviour) {
        cfg_.commands = behaviour;
        lateCommandsLeft_ = behaviour.lateCommands;
    }
    // Closes every open connection.
    void dropConnection(bool reset, Time now);
    // Cuts one path, or with PathCut::None makes it work again. False: no such path.
    bool cutPath(std::size_t path, PathCut cut, Time now);

    StationStats stats(Time now) const;
    PathStats pathStats(std::size_t path) const;
    std::vector<ReceivedApdu> received() const { return {records_.begin(), records_.end()}; }
    void clearReceived() { records_.clear(); }
    // For a stream with recordSendTimes: when each frame's last octet was handed to the socket.
    const std::vector<Time>& sendTimes() const { return sendTimes_; }

private:
    struct Listener {
        std::string address;
        uint16_t wantedPort = 0;
        int fd = -1;
        uint16_t port = 0;
        PathStats stats;
    };

    // Connection and socket (SimStation.cpp).
    bool listenOn(Listener& l, uint32_t path, std::string& error);
    void adopt(int fd, std::size_t path, Time now);
    void disconnect(Time now, bool reset = false);
    void reap();
    SimLink* findLink(uint32_t id) const;
    void updateEpoll();
    void readSome(Time now, std::vector<uint8_t>& scratch);
    void flush(Time now);
    void flushAll(Time now);  // flush on every connection; ends with c_ unset
    void noteWritten();
    void queueOctets(const uint8_t* p, std::size_t n);
    void recomputeDeadline();
    Time linkDeadline(const SimLink& l) const;
    void linkTimer(Time now);
    void record(const uint8_t* p, std::size_t n, Time now);
    void print(const char* direction, const uint8_t* p, std::size_t n) const;
    uint16_t shownPort() const { return c_ ? listeners_[c_->path].port : port_; }
    bool paced() const { return lasting_ == Fault::Trickle || lasting_ == Fault::SplitApdu; }
    bool mute() const { return lasting_ == Fault::Silence || c_->silent; }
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
    Time streamFrameDueAt(const SimLink& l) const;
    void noteIFrameOut(Time now);
    void protocolError(const uint8_t* p, std::size_t n, Time now);
    void closeOnError(Time now);

    // ASDUs: commands from the master and data towards it (SimStationAsdu.cpp).
    void handleAsdu(const uint8_t* asdu, std::size_t n, Time now);
    void interrogate(const uint8_t* asdu, std::size_t n, Time now);
    // QOI 21..36: the points of group QOI - 20.
    void interrogateGroup(const uint8_t* asdu, std::size_t n, uint8_t qoi);
    // Some point belongs to a group; else a group interrogation is refused.
    bool hasGroups() const;
    void answer(const uint8_t* asdu, std::size_t n, uint8_t cot, bool negative, bool ownAddress);
    // A reply for the connection being served.
    bool queueAsdu(std::vector<uint8_t> asdu);
    // Data of the station: to every open connection; in a redundancy group to the one in data
    // transfer, or into the station's buffer while none is.
    // startedOnly: only to connections in data transfer (changes that would pile up on a stopped one).
    bool queueEvent(std::vector<uint8_t> asdu, bool startedOnly = false);
    enum class To { Requester, Everyone, Started };  // queueAsdu; queueEvent; queueEvent started only
    void queuePoints(const std::vector<std::size_t>& indices, uint8_t cot, bool plainTypes, To to = To::Requester);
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

    // Redundancy group (SimRedundancy.cpp).
    // STARTDT on c_: data transfer moves here from the connection that had it, with its events.
    void takeDataTransfer(Time now);
    // c_ leaves data transfer (STOPDT or closed): its events wait for the next connection.
    void releaseEvents(SimLink& from, std::deque<SimLink::Queued>& to);
    SimLink* startedLink() const;

    uint32_t index_;
    StationConfig cfg_;
    uint32_t lateCommandsLeft_ = 0;  // CommandBehaviour::lateCommands still to come
    bool answerLate_ = false;        // the command being handled is answered late
    bool group_ = false;
    int epollFd_ = -1;
    uint16_t port_ = 0;  // the first path's
    std::vector<Listener> listeners_;
    std::unordered_map<uint32_t, std::size_t> byIoa_;
    bool hasRates_ = false;

    std::unique_ptr<SimTlsContext> tlsContext_;  // set when the station serves TLS
    std::vector<std::unique_ptr<SimLink>> links_;
    SimLink* c_ = nullptr;   // the connection being served
    uint32_t nextId_ = 0;
    bool reapDue_ = false;
    // Data queued while no connection could take it: handed to the next connection (in a
    // redundancy group: the next one in data transfer). The group's event buffer.
    std::deque<SimLink::Queued> waiting_;

    // Stream.
    NumberedStream stream_;
    std::vector<Time> sendTimes_;

    // Schedules and faults.
    Fault lasting_ = Fault::None;
    Fault oneShot_ = Fault::None;
    uint32_t faultConnectionsDone_ = 0;
    Time nextChange_ = NEVER;
    Time lastChangeAt_{};
    uint32_t garbageSeed_;

    StationStats stats_;
    std::deque<ReceivedApdu> records_;
    Time deadline_ = NEVER;
};
