// The TLS transport of a connection whose configuration has <Tls>: the
// settings loaded per attempt, the handshake inside the connection loop, and
// reads and writes through the session. Framing, sequence numbers, timers
// and acknowledgements above it are the plain connection's.
#include <cerrno>
#include <cstring>
#include <string>

#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/TlsContext.h"
#include "iec104/TlsContextCache.h"
#include "iec104/TlsHeapTrim.h"
#include "iec104/TlsSession.h"
#include "iec104/ThreadStack.h"
#include "log/Logger.h"

namespace {

// An outstation that accepts TCP but does not finish the handshake in this
// time (a plain 104 station stays silent) is given up, and retried as any
// failed connect.
constexpr std::chrono::seconds TLS_HANDSHAKE_LIMIT{10};


}  // namespace

void ClientHandler::warnTlsKeyPermissions() {
    unsigned mode = 0;
    if (TlsContext::keyFileReadableByOthers(info.tls.keyFile, mode))
        Logger::log(Logger::WARN, "[%s] TLS KeyFile '%s' is readable by group or others (mode %04o); allow only its owner",
                    info.name.c_str(), info.tls.keyFile.c_str(), mode);
}

bool ClientHandler::prepareTls() {
    std::string error;
    // The context of the previous attempt is kept while its files are unchanged.
    tlsContext = TlsContextCache::get(info.tls, error);
    if (tlsContext) {
        tlsPeerIdentity = TlsContext::peerIdentity(info.tls, info.ipAddress);
        if (TlsContext::checkableIdentity(tlsPeerIdentity, error)) return true;
        tlsContext.reset();
    }
    Logger::log(Logger::ERROR, "[%s] TLS %s, not connecting", info.name.c_str(), error.c_str());
    info.status->recordErrorf("TLS %s, not connecting", error.c_str());
    return false;
}

ClientHandler::TlsStep ClientHandler::tlsHandshakeStep(SteadyTime now) {
    std::string error;
    if (!tlsHandshaking) {
        tlsSession = TlsSession::connect(*tlsContext, sock, tlsPeerIdentity, error);
        if (!tlsSession) {
            Logger::log(Logger::ERROR, "[%s] TLS handshake failed: %s", info.name.c_str(), error.c_str());
            info.status->recordErrorf("TLS handshake failed: %s", error.c_str());
            return TlsStep::Failed;
        }
        tlsHandshaking = true;
        TlsHeapTrim::handshakeStarted();
        tlsHandshakeDeadline = now + TLS_HANDSHAKE_LIMIT;
    }
    const TlsSession::Step step = tlsSession->handshake(error);
    tlsWantWrite = tlsSession->wantsWrite();
    if (step == TlsSession::Step::Done) {
        tlsHandshaking = false;
        tlsStackReleaseDue = true;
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
    // Never waits: what the socket cannot take now is held by the session
    // and sent on the next POLLOUT (tlsFlush), so no lock a host thread
    // needs is held while the outstation's end is slow.
    std::string error;
    if (tlsSession->write(data, length, error) == TlsSession::Step::Done) return true;
    tlsSendFailed(length, error.c_str());
    return false;
}

bool ClientHandler::tlsFlush() {
    std::string error;
    const TlsSession::Step step = tlsSession->flush(error);
    if (step != TlsSession::Step::Failed) return step == TlsSession::Step::Done;
    tlsSendFailed(tlsSession->heldOctets(), error.c_str());
    return false;
}

void ClientHandler::checkTlsHeldOutput(SteadyTime now) {
    if (!tlsSession || !tlsSession->holdsOutput()) {
        tlsHeldOutput = false;
        return;
    }
    // The limit runs from the first pass that found octets held.
    if (!tlsHeldOutput) {
        tlsHeldOutput = true;
        tlsHeldSince = now;
        return;
    }
    if (now - tlsHeldSince >= TLS_SEND_LIMIT) tlsSendFailed(tlsSession->heldOctets(), "the socket took no more within 500 ms");
}

void ClientHandler::tlsSendFailed(std::size_t length, const char* why) {
    // A record that did not go out whole leaves the peer's stream without
    // framing, as a short plain send does.
    Logger::log(Logger::ERROR, "[%s] Send failed (%zd of %zu octets sent: %s). Closing the connection...",
                info.name.c_str(), static_cast<ssize_t>(-1), length, why);
    info.status->recordErrorf("Send failed: %s", why);
    tlsHeldOutput = false;
    disconnectSocket();
}

bool ClientHandler::tlsBuffered() const { return tlsSession && tlsSession->buffered(); }

void ClientHandler::releaseHandshakeStack() {
    tlsStackReleaseDue = false;
    TlsHeapTrim::handshakeEnded();
    // Reading and writing records needs one page of stack more than the
    // plain path; the handshake needed two.
    ThreadStack::releaseBelowCaller();
}

void ClientHandler::closeTls() {
    if (tlsSession && !tlsHandshaking) tlsSession->shutdown();
    tlsSession.reset();
    if (tlsHandshaking || tlsStackReleaseDue) TlsHeapTrim::handshakeEnded();
    tlsHandshaking = false;
    tlsStackReleaseDue = false;
    tlsWantWrite = false;
    tlsHeldOutput = false;
}
