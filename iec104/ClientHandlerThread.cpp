// The connection thread: connect, poll, receive, send, timers, reconnect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "config/EndpointRules.h"
#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/RedundancyGroup.h"
#include "iec104/StandbySwitch.h"
#include "iec104/TlsSession.h"
#include "log/Logger.h"

namespace {

constexpr std::chrono::seconds RECONNECT_DELAY{5};
constexpr int POLL_TIMEOUT_MS = 100;
// Octets read per pass. A busy outstation fills the socket faster than 1024
// octets per system call can drain it; 16 KiB is some 65 full APDUs.
constexpr std::size_t RX_CHUNK_SIZE = 16 * 1024;
// After this long without a read larger than the small buffer, the large one is given back.
constexpr std::chrono::seconds RX_LARGE_IDLE{2};

}  // namespace

void ClientHandler::start() {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) return;
    // Without the descriptor the loop still sees a stop within one poll time-out.
    if (wakeFd < 0) wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The new thread reads workerThread (queueASDU compares thread ids); it
    // waits for this lock, so it sees the member only once it is assigned.
    watchStandby();
    std::lock_guard<std::mutex> lock(waitMutex);
    const int error = workerThread.start(&ClientHandler::threadEntry, this);
    if (error != 0) {
        // Out of threads (ulimit, memory): this connection stays down, the
        // host process and the other connections go on.
        running.store(false);
        unwatchStandby();
        Logger::log(Logger::ERROR, "[%s] Connection thread could not be started: %s", info.name.c_str(),
                    std::strerror(error));
        info.status->recordErrorf("Connection thread could not be started: %s", std::strerror(error));
    }
}

void* ClientHandler::threadEntry(void* handler) {
    static_cast<ClientHandler*>(handler)->clientThreadFunc();
    return nullptr;
}

bool ClientHandler::connectSocket() {
    // An address the file does not spell out exactly is never guessed at:
    // 0.0.0.0 would be this host, and a truncated port another service.
    if (info.port > MAX_TCP_PORT) {
        Logger::log(Logger::ERROR, "[%s] Port %u is above 65535, not connecting", info.name.c_str(), info.port);
        info.status->recordErrorf("Port %u is above 65535, not connecting", info.port);
        return false;
    }
    if (info.byHost) {
        if (info.tls.enabled && !prepareTls()) return false;
        // Resolved anew on every attempt: a name may move to another address.
        addresses.clear();
        nextAddress = 0;
        attemptFailures.clear();
        std::string why;
        if (!Endpoint::resolve(info.ipAddress, static_cast<uint16_t>(info.port), running, addresses, why)) {
            if (!running.load()) return false;
            Logger::log(Logger::ERROR, "[%s] Host '%s' cannot be resolved: %s", info.name.c_str(),
                        info.ipAddress.c_str(), why.c_str());
            info.status->recordErrorf("Host '%s' cannot be resolved: %s", info.ipAddress.c_str(), why.c_str());
            return false;
        }
        return connectNextAddress();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!parseDottedIPv4(info.ipAddress, addr.sin_addr)) {
        Logger::log(Logger::ERROR, "[%s] IpAddress '%s' is not a dotted IPv4 address, not connecting",
                    info.name.c_str(), info.ipAddress.c_str());
        info.status->recordErrorf("IpAddress '%s' is not a dotted IPv4 address, not connecting",
                                  info.ipAddress.c_str());
        return false;
    }
    addr.sin_port = htons(static_cast<uint16_t>(info.port));
    if (info.tls.enabled && !prepareTls()) return false;
    int error = 0;
    if (openAndConnect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, AF_INET, error)) return true;
    if (error != 0) info.status->recordErrorf("connect: %s", std::strerror(error));
    return false;
}

bool ClientHandler::openAndConnect(const sockaddr* address, socklen_t length, int family, int& error) {
    error = 0;
    sock = socket(family, SOCK_STREAM, 0);
    if (sock < 0) {
        // Out of descriptors or memory (EMFILE, ENFILE, ENOMEM, ...): said,
        // then tried again after the reconnect delay like a refused connection.
        const int socketError = errno;
        info.status->recordErrorf("socket: %s", std::strerror(socketError));
        logResourceError("a socket", socketError, std::chrono::system_clock::now());
        sock = -1;
        return false;
    }
    const int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    if (info.commands) {
        // An execute follows its select's confirmation at once, right behind
        // the S-frame that acknowledged it: Nagle would hold it until the
        // peer's delayed acknowledgement. Only where commands are configured.
        const int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (t0Timeout.count() > 0) connectDeadline = std::chrono::steady_clock::now() + t0Timeout;
    if (connect(sock, address, length) >= 0 || errno == EINPROGRESS) return true;
    error = errno;
    disconnectSocket();
    return false;
}

bool ClientHandler::connectNextAddress() {
    while (nextAddress < addresses.size()) {
        const Endpoint::Address& address = addresses[nextAddress++];
        int error = 0;
        if (openAndConnect(address.get(), address.length, address.family(), error)) return true;
        if (error == 0) return false;  // no socket: said by the resource line
        if (!attemptFailures.empty()) attemptFailures += ", ";
        attemptFailures += Endpoint::text(address) + " " + std::strerror(error);
    }
    // One line per attempt, naming every address tried and why it failed.
    Logger::log(Logger::ERROR, "[%s] Host '%s' not connected: %s", info.name.c_str(), info.ipAddress.c_str(),
                attemptFailures.c_str());
    info.status->recordErrorf("Host '%s' not connected: %s", info.ipAddress.c_str(), attemptFailures.c_str());
    return false;
}

bool ClientHandler::tryNextAddress(const char* why) {
    if (!info.byHost || nextAddress == 0) return false;
    if (!attemptFailures.empty()) attemptFailures += ", ";
    attemptFailures += Endpoint::text(addresses[nextAddress - 1]) + " " + why;
    disconnectSocket();
    return connectNextAddress();
}

void ClientHandler::logResourceError(const char* what, int error, std::chrono::system_clock::time_point now) {
    // Out of descriptors, every attempt fails alike.
    uint32_t heldBack = 0;
    if (!resourceErrorLines.allow(now, heldBack)) return;
    Logger::log(Logger::ERROR, "[%s] Cannot get %s: %s. Retrying...", info.name.c_str(), what, std::strerror(error));
}

void ClientHandler::onConnected(SteadyTime now) {
    connState = 1;
    info.status->countConnectionMade();
    info.status->setState(ConnectionStatus::State::Connected);
    Logger::log(Logger::INFO, "[%s] Connected", info.name.c_str());
    recvSeq = 0;
    sendSeq = 0;
    lastRxTime = now;
    lastGiTime = now;
    // The counters restart at 0, so nothing sent or received on the old
    // connection can be acknowledged or owed on this one, and its data
    // transfer starts only with this connection's STARTDT con.
    ackPending = false;
    iFramePending = false;
    uFramePending = false;
    actsPending = 0;
    ackSeq = 0;
    unackedRxCount = 0;
    startDtConfirmed = false;
    if (info.group) {
        info.group->pathUp(info.path);
        pathUpReported = true;
    }
    standbyInForce = wantedStandby();
    if (standbyInForce) Logger::log(Logger::INFO, "[%s] Standby: data transfer stays stopped", info.name.c_str());
    // A partial APDU of the old byte stream must not be glued to the new one.
    rxBuffer.clear();
}

ClientHandler::RxResult ClientHandler::receiveChunk() {
    // What is left in rxBuffer is at most one incomplete APDU, so it fits in
    // front of the received octets and every APDU is handled where it lies.
    constexpr std::size_t HEADROOM = ApciCodec::MAX_CUT_APDU_SIZE;
    uint8_t* const buf = rxLarge ? rxLarge.data() : rxSmall.data();
    const std::size_t capacity = rxLarge ? RX_CHUNK_SIZE : RX_SMALL_SIZE;
    const std::size_t kept = rxBuffer.size();
    const bool inPlace = kept <= HEADROOM;
    uint8_t* const dst = inPlace ? buf + kept : buf;
    const ssize_t n = tlsSession ? tlsReceive(dst, capacity) : recv(sock, dst, capacity, 0);
    const int error = errno;
    if (n > 0) {
        const SteadyTime now = std::chrono::steady_clock::now();
        if (inPlace) {
            if (kept > 0) std::memcpy(buf, rxBuffer.data(), kept);
            const std::size_t size = kept + static_cast<std::size_t>(n);
            const std::size_t used = cutApdus(buf, size, now);
            rxBuffer.assign(buf + used, buf + size);
        } else {
            rxBuffer.insert(rxBuffer.end(), dst, dst + n);
            processRxBuffer();
        }
        // A busy outstation: read in large chunks while it stays busy.
        if (static_cast<std::size_t>(n) >= RX_SMALL_SIZE) {
            rxLastLargeRead = now;
            if (!rxLarge) rxLarge.allocate(HEADROOM + RX_CHUNK_SIZE);
        } else if (rxLarge && now - rxLastLargeRead > RX_LARGE_IDLE) {
            rxLarge.release();
        }
        return RxResult::Data;
    }
    if (n == 0) return RxResult::Closed;
    if (error == EINTR) return RxResult::Interrupted;
    if (error == EAGAIN || error == EWOULDBLOCK) return RxResult::NoData;
    return RxResult::Failed;
}

void ClientHandler::waitReconnectDelay() {
    std::unique_lock<std::mutex> lock(waitMutex);
    waitCv.wait_for(lock, RECONNECT_DELAY, [this] { return !running.load(); });
}

int ClientHandler::pollTimeoutMs() const { return pollTimeoutMs(std::chrono::steady_clock::now()); }

int ClientHandler::pollTimeoutMs(SteadyTime now) const {
    // Without the eventfd a stop is noticed only by the loop check.
    if (wakeFd < 0) return POLL_TIMEOUT_MS;
    // Octets the TLS session holds are read at once.
    if (tlsSession && tlsBuffered()) return 0;
    // Nothing is timed while connecting, except a TLS handshake; the outcome
    // or a stop ends the wait.
    if (connState == 0 && tlsHandshaking) {
        if (tlsHandshakeDeadline <= now) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tlsHandshakeDeadline - now).count());
    }
    if (connState == 0) {
        // T0 bounds an attempt when the file applies its timers.
        if (t0Timeout.count() == 0) return -1;
        if (connectDeadline <= now) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - now).count());
    }
    // A thousand quiet connections must not wake ten times a second each:
    // sleep until the next timer is due (rounded up, so it is due on waking).
    const SteadyTime next = nextTimerDeadline();
    if (next <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(wait, std::numeric_limits<int>::max()));
}

void ClientHandler::clientThreadFunc() {
    { std::lock_guard<std::mutex> assigned(waitMutex); }
    {
        // "104:" and the connection name (cut to the kernel's 15 characters):
        // top -H and /proc show which outstation a busy or stuck thread serves.
        char threadName[16];
        std::snprintf(threadName, sizeof threadName, "104:%s", info.name.c_str());
        pthread_setname_np(pthread_self(), threadName);
    }
    if (info.tls.enabled) warnTlsKeyPermissions();
    while (running.load()) {
        info.status->setState(ConnectionStatus::State::Connecting);
        if (wakeFd.load() < 0) {
            // start() could not get one: without it a stop is seen within a
            // poll time-out, and the loop wakes ten times a second.
            const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd >= 0)
                wakeFd.store(fd);
            else
                logResourceError("an eventfd", errno, std::chrono::system_clock::now());
        }
        if (!connectSocket()) {
            waitReconnectDelay();
            continue;
        }
        connState = 0;
        startDtSent = false;

        while (running.load() && sock >= 0) {
            // A TLS handshake asks for what its last step waits for.
            bool wantWrite = connState == 0 ? !tlsHandshaking || tlsWantWrite : tlsWantWrite || (tlsSession && tlsSession->holdsOutput());
            if (!wantWrite) {
                // A frame queued by another thread also wakes the poll
                // (queueASDU). Frames that must wait (no STARTDT con yet, or
                // k unacknowledged) ask for nothing: an acknowledgement
                // arrives as POLLIN.
                std::lock_guard<std::mutex> lock(txMutex);
                wantWrite = canSendQueued();
            }
            const int wake = wakeFd.load();
            pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
            const nfds_t count = wake >= 0 ? 2 : 1;
            const int ready = poll(fds, count, pollTimeoutMs());
            if (ready < 0) {
                if (errno == EINTR) continue;
                std::perror("poll");
                break;
            }
            if (count == 2 && (fds[1].revents & POLLIN)) {
                uint64_t wakeups;
                ssize_t ignored = read(wake, &wakeups, sizeof wakeups);
                (void)ignored;
            }
            short events = fds[0].revents;
            if (events & POLLNVAL) break;
            // A TLS read that had to send first (a key update's answer) is
            // repeated once the socket takes octets; what the session holds is read at once.
            if (tlsSession && connState != 0 && (tlsBuffered() || (tlsWantWrite && (events & POLLOUT))))
                events |= POLLIN;

            if (connState == 0) {
                if (!tlsHandshaking) {
                    // No timers while connecting but T0, when applied.
                    if ((events & (POLLOUT | POLLERR | POLLHUP)) == 0) {
                        if (t0Timeout.count() == 0 || std::chrono::steady_clock::now() < connectDeadline) continue;
                        // Formatted in place: a station that never answers costs its
                        // thread no allocation, attempt after attempt.
                        char why[48];
                        std::snprintf(why, sizeof why, "timed out (T0 = %lld s)",
                                      static_cast<long long>(t0Timeout.count()));
                        if (tryNextAddress(why)) continue;
                        if (!info.byHost) {
                            Logger::log(Logger::ERROR, "[%s] Connecting to %s:%u %s", info.name.c_str(),
                                        info.ipAddress.c_str(), info.port, why);
                            info.status->recordErrorf("connect: %s", why);
                        }
                        break;
                    }
                    // The attempt has ended; its outcome is the pending socket error.
                    int error = 0;
                    socklen_t length = sizeof error;
                    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                        const int reason = error != 0 ? error : errno;
                        if (tryNextAddress(std::strerror(reason))) continue;
                        if (!info.byHost) info.status->recordErrorf("connect: %s", std::strerror(reason));
                        break;
                    }
                }
                if (tlsContext) {
                    // Over TLS the connection is established once the handshake is done.
                    const TlsStep step = tlsHandshakeStep(std::chrono::steady_clock::now());
                    if (step == TlsStep::Failed) break;
                    if (step == TlsStep::Pending) continue;
                    events = static_cast<short>(events | POLLOUT);  // STARTDT act in this pass
                }
                onConnected(std::chrono::steady_clock::now());
            }

            if (events & (POLLIN | POLLERR | POLLHUP)) {
                const RxResult result = receiveChunk();
                if (result == RxResult::Interrupted) continue;
                if (result == RxResult::Closed) {
                    std::printf("[%s] Server closed connection\n", info.name.c_str());
                    std::fflush(stdout);
                    info.status->recordError("Server closed connection");
                    break;
                }
                if (result == RxResult::Failed) break;
                // A malformed frame closed the connection: nothing more to send or time on it.
                if (sock < 0) break;
                if (tlsStackReleaseDue && result == RxResult::Data) releaseHandshakeStack();
            }

            if ((info.standby || info.group) && connState == 1) {
                followStandby(std::chrono::steady_clock::now());
                if (sock < 0) break;
            }
            if (events & POLLOUT) onWritable(std::chrono::steady_clock::now());
            if (sock < 0) break;
            processTimers();
        }

        disconnectSocket();
        if (running.load()) {
            // An established connection ended while the driver runs.
            if (connState == 1) info.status->countLinkLost();
            info.status->setState(ConnectionStatus::State::Connecting);
            waitReconnectDelay();
        }
    }
    info.status->setState(ConnectionStatus::State::NotStarted);
    std::printf("[%s] Thread exiting\n", info.name.c_str());
    std::fflush(stdout);
}
