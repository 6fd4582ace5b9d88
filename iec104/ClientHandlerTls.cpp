// The TLS transport of a connection whose configuration has <Tls>: the
// settings loaded per attempt, the handshake inside the connection loop, and
// reads and writes through the session. Framing, sequence numbers, timers
// and acknowledgements above it are the plain connection's.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/TlsContext.h"
#include "iec104/TlsSession.h"
#include "log/Logger.h"

namespace {

// An outstation that accepts TCP but does not finish the handshake in this
// time (a plain 104 station stays silent) is given up, and retried as any
// failed connect.
constexpr std::chrono::seconds TLS_HANDSHAKE_LIMIT{10};
// How long one send may wait for the socket to take the rest of a record.
constexpr int TLS_SEND_WAIT_MS = 500;

}  // namespace

void ClientHandler::warnTlsKeyPermissions() {
    unsigned mode = 0;
    if (TlsContext::keyFileReadableByOthers(info.tls.keyFile, mode))
        Logger::log(Logger::WARN, "[%s] TLS KeyFile '%s' is readable by group or others (mode %04o); allow only its owner",
                    info.name.c_str(), info.tls.keyFile.c_str(), mode);
}

bool ClientHandler::prepareTls() {
    tlsContext.reset();
    std::string error;
    tlsContext = TlsContext::create(info.tls, info.ipAddress, error);
    if (tlsContext) return true;
    Logger::log(Logger::ERROR, "[%s] TLS %s, not connecting", info.name.c_str(), error.c_str());
    info.status->recordErrorf("TLS %s, not connecting", error.c_str());
    return false;
}

ClientHandler::TlsStep ClientHandler::tlsHandshakeStep(SteadyTime now) {
    std::string error;
    if (!tlsHandshaking) {
        tlsSession = TlsSession::connect(*tlsContext, sock, error);
        if (!tlsSession) {
            Logger::log(Logger::ERROR, "[%s] TLS handshake failed: %s", info.name.c_str(), error.c_str());
            info.status->recordErrorf("TLS handshake failed: %s", error.c_str());
            return TlsStep::Failed;
        }
        tlsHandshaking = true;
        tlsHandshakeDeadline = now + TLS_HANDSHAKE_LIMIT;
    }
    const TlsSession::Step step = tlsSession->handshake(error);
    tlsWantWrite = tlsSession->wantsWrite();
    if (step == TlsSession::Step::Done) {
        tlsHandshaking = false;
        Logger::log(Logger::INFO, "[%s] TLS established: %s", info.name.c_str(), tlsSession->describe().c_str());
        return TlsStep::Done;
    }
    if (step == TlsSession::Step::Failed) {
        Logger::log(Logger::ERROR, "[%s] TLS handshake failed: %s", info.name.c_str(), error.c_str());
        info.status->recordErrorf("TLS handshake failed: %s", error.c_str());
        return TlsStep::Failed;
    }
    if (now >= tlsHandshakeDeadline) {
        Logger::log(Logger::ERROR, "[%s] TLS handshake not finished within %lld s", info.name.c_str(),
                    static_cast<long long>(TLS_HANDSHAKE_LIMIT.count()));
        info.status->recordErrorf("TLS handshake not finished within %lld s",
                                  static_cast<long long>(TLS_HANDSHAKE_LIMIT.count()));
        return TlsStep::Failed;
    }
    return TlsStep::Pending;
}

ssize_t ClientHandler::tlsReceive(uint8_t* data, std::size_t size) {
    std::string error;
    const ssize_t n = tlsSession->read(data, size, error);
    tlsWantWrite = tlsSession->wantsWrite();
    if (n < 0 && errno == EPROTO) {
        Logger::log(Logger::ERROR, "[%s] TLS receive failed: %s", info.name.c_str(), error.c_str());
        info.status->recordErrorf("TLS receive failed: %s", error.c_str());
        errno = EPROTO;
    }
    return n;
}

bool ClientHandler::tlsSend(const uint8_t* data, std::size_t length) {
    std::string error;
    int waitedMs = 0;
    for (;;) {
        const TlsSession::Step step = tlsSession->write(data, length, error);
        if (step == TlsSession::Step::Done) {
            tlsWantWrite = false;
            return true;
        }
        if (step == TlsSession::Step::Failed) break;
        // The record is half out: the socket must take the rest, or nothing
        // after it can be sent. A plain send would have failed at once.
        if (waitedMs >= TLS_SEND_WAIT_MS) {
            error = "the socket took no more within 500 ms";
            break;
        }
        pollfd p{sock, static_cast<short>(step == TlsSession::Step::WantRead ? POLLIN : POLLOUT), 0};
        const auto before = std::chrono::steady_clock::now();
        if (poll(&p, 1, TLS_SEND_WAIT_MS - waitedMs) < 0 && errno != EINTR) {
            error = std::strerror(errno);
            break;
        }
        waitedMs += static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
    }
    Logger::log(Logger::ERROR, "[%s] Send failed (%zd of %zu octets sent: %s). Closing the connection...",
                info.name.c_str(), static_cast<ssize_t>(-1), length, error.c_str());
    info.status->recordErrorf("Send failed: %s", error.c_str());
    disconnectSocket();
    return false;
}

bool ClientHandler::tlsBuffered() const { return tlsSession && tlsSession->buffered(); }

void ClientHandler::closeTls() {
    if (tlsSession && !tlsHandshaking) tlsSession->shutdown();
    tlsSession.reset();
    tlsHandshaking = false;
    tlsWantWrite = false;
}
