// The outstation simulator: any number of SimStations served by one epoll event loop, either on a
// thread of its own (start/stop) or on the caller's thread (run).
//
// Every public member is thread-safe; the calls that touch a station run under the loop's lock.
#pragma once

#include "Fault.h"
#include "PathCut.h"
#include "PathStats.h"
#include "ReceivedApdu.h"
#include "StationConfig.h"
#include "StationStats.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class SimStation;

class SimServer {
public:
    SimServer();
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds and listens at once (port 0: a free port, see port()). Returns the station's number,
    // or -1 with one line in *error.
    int addStation(const StationConfig& config, std::string* error = nullptr);
    std::size_t stationCount() const;
    uint16_t port(int station) const;
    // The port of path `path` (0: the first address, 1.. the redundant ones); 0 if there is none.
    uint16_t port(int station, std::size_t path) const;

    // Runs the loop on a thread of its own; false if it already runs or the loop could not be set up.
    bool start();
    // Ends the loop and joins it. Connections stay open until destruction or the next dropConnection.
    void stop();
    // Runs the loop on the calling thread until requestStop() or, when limit is not zero, limit has passed.
    void run(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    // Async-signal-safe: asks the loop to end.
    void requestStop();

    // Sets a point and, with send, sends it spontaneously (cause 3) now. False: no such station or IOA.
    bool setPoint(int station, uint32_t ioa, double value, std::optional<uint8_t> quality = std::nullopt,
                  bool send = true);
    // Queues an ASDU (at most 249 octets) as a numbered I-frame; it goes out once STARTDT and k allow.
    bool sendAsdu(int station, std::vector<uint8_t> asdu);
    // Writes octets as they are on the open connection.
    bool sendRaw(int station, const std::vector<uint8_t>& octets);
    // A one-shot fault happens now; a lasting one stays in force until Fault::None.
    bool setFault(int station, Fault fault);
    // How the station answers commands from the next one on.
    bool setCommandBehaviour(int station, const CommandBehaviour& behaviour);
    // Closes every open connection of the station.
    bool dropConnection(int station, bool reset = false);
    // Cuts path `path` of the station (close, reset, silence), or mends it (PathCut::None).
    bool cutPath(int station, std::size_t path, PathCut cut);
    PathStats pathStats(int station, std::size_t path) const;

    StationStats stats(int station) const;
    std::vector<ReceivedApdu> received(int station) const;
    void clearReceived(int station);
    std::vector<std::chrono::steady_clock::time_point> sendTimes(int station) const;
    StationConfig config(int station) const;

    // Calls pred every millisecond until it returns true (true) or timeout passes (false).
    static bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    // Raises the soft limit of open descriptors to at least `needed` (as far as the hard limit allows).
    static bool raiseOpenFileLimit(std::size_t needed);

private:
    void loop(std::chrono::milliseconds limit);
    void wake();
    SimStation* find(int station) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SimStation>> stations_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};
