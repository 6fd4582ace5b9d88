/*
 * Serves the simulated stations from one epoll loop, which runs on its own thread after start() or
 * on the caller's in run(). Calls on a station find it by index under mutex_, and those that may
 * give the loop something to do also wake it. The loop holds the same mutex while it handles
 * events and timers but not while it waits, so station state is touched by one thread at a time.
 */
#include "SimServer.h"

#include "SimStation.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t WAKE_TAG = ~uint64_t(0);
constexpr int MAX_EVENTS = 256;
constexpr std::size_t SCRATCH_SIZE = 64 * 1024;

}  // namespace

// A failed epoll_create1 is kept as a negative descriptor, which addStation, start and run test
// for. The eventfd is non-blocking, so neither wake() nor the loop can hang on it.
SimServer::SimServer() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = WAKE_TAG;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    }
}

// The loop thread is joined before the stations go, and they go before the epoll descriptor is
// closed. stop() joins only the thread made by start(), so a run() on another thread has to have
// returned already.
SimServer::~SimServer() {
    stop();
    stations_.clear();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

int SimServer::addStation(const StationConfig& config, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    if (epollFd_ < 0 || wakeFd_ < 0) {
        if (error) *error = std::string("epoll/eventfd: ") + std::strerror(errno);
        return -1;
    }
    // The station is told the index it is about to take in stations_, because the loop finds it by
    // that index. One that fails to open is not stored, and the next attempt gets the same number.
    auto station = std::make_unique<SimStation>(static_cast<uint32_t>(stations_.size()), config);
    if (!station->open(epollFd_, why)) {
        if (error) *error = why;
        return -1;
    }
    stations_.push_back(std::move(station));
    return static_cast<int>(stations_.size() - 1);
}

std::size_t SimServer::stationCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stations_.size();
}

// Callers hold mutex_. An index stays valid until the destructor, as stations are only appended;
// -1 or one past the end gives null.
SimStation* SimServer::find(int station) const {
    if (station < 0 || static_cast<std::size_t>(station) >= stations_.size()) return nullptr;
    return stations_[static_cast<std::size_t>(station)].get();
}

uint16_t SimServer::port(int station) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->port() : 0;
}

// running_ admits one loop at a time, here or in run(). After a loop has ended, stop() has to come
// before the next start(), since thread_ must be joined before it is assigned again.
bool SimServer::start() {
    if (epollFd_ < 0 || running_.exchange(true)) return false;
    stopRequested_ = false;
    thread_ = std::thread([this] {
        loop(std::chrono::milliseconds(0));
        running_ = false;
    });
    return true;
}

void SimServer::stop() {
    requestStop();
    if (thread_.joinable()) thread_.join();
}

// A limit of zero means no limit. Unlike start(), this does not clear stopRequested_, so a stop
// requested beforehand ends it before the first wait.
void SimServer::run(std::chrono::milliseconds limit) {
    if (epollFd_ < 0 || running_.exchange(true)) return;
    loop(limit);
    running_ = false;
}

void SimServer::requestStop() {
    stopRequested_ = true;
    wake();
}

void SimServer::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

void SimServer::loop(std::chrono::milliseconds limit) {
    using Clock = SimStation::Clock;
    const Clock::time_point end = limit.count() > 0 ? Clock::now() + limit : SimStation::NEVER;
    std::vector<uint8_t> scratch(SCRATCH_SIZE);
    epoll_event events[MAX_EVENTS];
    int timeoutMs = 0;
    while (!stopRequested_) {
        const int n = epoll_wait(epollFd_, events, MAX_EVENTS, timeoutMs);
        // An interrupted wait leaves n at -1: no events are handled, but the timers below still
        // run.
        if (n < 0 && errno != EINTR) break;
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point now = Clock::now();
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == WAKE_TAG) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
                continue;
            }
            // In the low half of the tag, bit 0 tells a connection from a listener and the bits
            // above it are the station index, so 5 is a connection of station 2. The high half
            // goes to the station, for a connection as its SimLink id. WAKE_TAG also has bit 0 set
            // and so is tested before this.
            SimStation* s = find(static_cast<int>((tag & 0xFFFFFFFFu) >> 1));
            if (!s) continue;
            if (tag & 1)
                s->onConnectionEvent(static_cast<uint32_t>(tag >> 32), events[i].events, now, scratch);
            else
                s->onListenReadable(static_cast<uint32_t>(tag >> 32), now);
        }
        now = Clock::now();
        Clock::time_point next = end;
        for (auto& s : stations_) {
            if (s->nextDeadline() <= now) s->onTimer(now);
            next = std::min(next, s->nextDeadline());
        }
        if (now >= end) break;
        if (next == SimStation::NEVER) {
            timeoutMs = 1000;
        } else {
            // Round up, so a deadline is never woken for a millisecond early and spun on.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            // With 0.3 ms left the wait is 1 ms; with 2500 ms left it is 1000 and the rest is
            // worked out in the next round. A deadline already past gives 0.
            timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 1000));
        }
    }
}

bool SimServer::setPoint(int station, uint32_t ioa, double value, std::optional<uint8_t> quality, bool send) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    const bool ok = s && s->setPoint(ioa, value, quality, send, SimStation::Clock::now());
    // The loop chose its sleep before this change. Without the wake-up, an earlier deadline set by
    // the station could go unnoticed for up to a second.
    wake();
    return ok;
}

bool SimServer::sendAsdu(int station, std::vector<uint8_t> asdu) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    const bool ok = s && s->sendAsdu(std::move(asdu), SimStation::Clock::now());
    wake();
    return ok;
}

bool SimServer::sendRaw(int station, const std::vector<uint8_t>& octets) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    if (!s) return false;
    s->sendRaw(octets, SimStation::Clock::now());
    wake();
    return true;
}

bool SimServer::setFault(int station, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    if (!s) return false;
    s->setFault(fault, SimStation::Clock::now());
    wake();
    return true;
}

bool SimServer::setCommandBehaviour(int station, const CommandBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    if (!s) return false;
    s->setCommandBehaviour(behaviour);
    return true;
}

bool SimServer::cutPath(int station, std::size_t path, PathCut cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    const bool ok = s && s->cutPath(path, cut, SimStation::Clock::now());
    wake();
    return ok;
}

uint16_t SimServer::port(int station, std::size_t path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->port(path) : 0;
}

PathStats SimServer::pathStats(int station, std::size_t path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->pathStats(path) : PathStats{};
}

bool SimServer::dropConnection(int station, bool reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    if (!s) return false;
    s->dropConnection(reset, SimStation::Clock::now());
    wake();
    return true;
}

StationStats SimServer::stats(int station) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->stats(SimStation::Clock::now()) : StationStats{};
}

std::vector<ReceivedApdu> SimServer::received(int station) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->received() : std::vector<ReceivedApdu>{};
}

void SimServer::clearReceived(int station) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (SimStation* s = find(station)) s->clearReceived();
}

std::vector<std::chrono::steady_clock::time_point> SimServer::sendTimes(int station) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->sendTimes() : std::vector<std::chrono::steady_clock::time_point>{};
}

StationConfig SimServer::config(int station) const {
    std::lock_guard<std::mutex> lock(mutex_);
    SimStation* s = find(station);
    return s ? s->config() : StationConfig{};
}

// pred runs at least once, even with a zero timeout, and without mutex_ held, so it may call
// stats() or received(). The calling thread sleeps between tries, so the loop has to be running on
// another one.
bool SimServer::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SimServer::raiseOpenFileLimit(std::size_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= needed) return true;
    // The soft limit is raised as far as the hard one allows, even if that is not enough: needing
    // 5000 with a hard limit of 4096 sets 4096 and returns false.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, std::max<rlim_t>(needed, lim.rlim_cur));
    return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= needed;
}
