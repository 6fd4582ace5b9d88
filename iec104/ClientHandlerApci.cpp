// APCI layer: U-, S- and I-frames out, the receive stream cut into APDUs,
// and each received APDU handled by its format.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "log/Logger.h"

namespace {

// The standard's w: acknowledge at the latest after this many received I-frames.
constexpr uint16_t W_ACK_THRESHOLD = 8;

ClientHandler::SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

bool ClientHandler::sendRaw(const uint8_t* data, std::size_t length) {
    if (collectingTx) {
        // The same octets in the same order, one system call per chunk
        // instead of one per acknowledgement.
        if (length > txPending.size() - txPendingLength) flushPendingTx();
        if (sock < 0) return false;
        if (length <= txPending.size() - txPendingLength) {
            std::memcpy(txPending.data() + txPendingLength, data, length);
            txPendingLength += length;
            return true;
        }
    }
    return sendNow(data, length);
}

void ClientHandler::flushPendingTx() {
    const std::size_t length = txPendingLength;
    if (length == 0) return;
    txPendingLength = 0;
    if (sock >= 0) sendNow(txPending.data(), length);
}

bool ClientHandler::sendNow(const uint8_t* data, std::size_t length) {
    if (tlsSession) return tlsSend(data, length);
    ssize_t sent;
    do {
        sent = send(sock, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(length)) return true;
    // A frame that did not go out whole leaves the peer's byte stream without
    // framing (or a gap in N(S)); nothing sent after it could be trusted.
    const char* why = sent < 0 ? std::strerror(errno) : "short send";
    Logger::log(Logger::ERROR, "[%s] Send failed (%zd of %zu octets sent: %s). Closing the connection...",
                info.name.c_str(), sent, length, why);
    info.status->recordErrorf("Send failed: %s", why);
    disconnectSocket();
    return false;
}

void ClientHandler::sendUFrame(uint16_t code) { sendUFrame(code, steadyNow()); }

void ClientHandler::sendUFrame(uint16_t code, SteadyTime now) {
    if (sock < 0) return;
    const ApciCodec::Header apdu = ApciCodec::uFrame(code);
    sendRaw(apdu.data(), apdu.size());
    t1Start = now;
    logFrame("] TX frame: ", apdu.data(), apdu.size(), std::chrono::system_clock::now());
}

void ClientHandler::logFrame(const char* tail, const uint8_t* frame, std::size_t size, WallTime when) const {
    // The text "[%s] RX frame: %s\n" with the hex dump would give, built in
    // one pass and only as far as the logger keeps it.
    char text[Logger::MAX_LOG_LENGTH];
    const std::size_t n =
        ApciCodec::frameLogText(info.name.c_str(), tail, frame, size, text, Logger::MAX_LOG_LENGTH - 1);
    Logger::logTextAt(Logger::DEBUG, when, text, n);
}

void ClientHandler::sendActFrame(uint16_t code, SteadyTime now) {
    // t1 runs from the first unconfirmed act; a repeated act does not restart it.
    if (!uFramePending) uFrameSentAt = now;
    uFramePending = true;
    sendUFrame(code, now);
}

void ClientHandler::sendSFrame(uint16_t n) {
    if (sock < 0) return;
    const ApciCodec::Header apdu = ApciCodec::sFrame(n);
    sendRaw(apdu.data(), apdu.size());
}

void ClientHandler::sendIFrame(const std::vector<uint8_t>& asdu) { sendIFrame(asdu, steadyNow()); }

void ClientHandler::sendIFrame(const std::vector<uint8_t>& asdu, SteadyTime now) {
    if (sock < 0) return;
    if (asdu.size() > ApciCodec::MAX_ASDU_LENGTH) {
        Logger::log(Logger::ERROR, "[%s] ASDU of %zu octets is longer than %zu, not sent", info.name.c_str(),
                    asdu.size(), ApciCodec::MAX_ASDU_LENGTH);
        return;
    }
    Logger::log(Logger::DEBUG, "[%s] TX - I frame seq - SendSeq = %d , RecvSeq = %d", info.name.c_str(), sendSeq,
                recvSeq);
    // Sequence numbers are stamped now, so a frame that waited in the queue never carries stale ones.
    uint8_t apdu[ApciCodec::MAX_APDU_SIZE];
    const ApciCodec::Header header = ApciCodec::iFrameHeader(asdu.size(), sendSeq, recvSeq);
    std::memcpy(apdu, header.data(), header.size());
    if (!asdu.empty()) std::memcpy(apdu + header.size(), asdu.data(), asdu.size());
    if (sendRaw(apdu, header.size() + asdu.size())) info.status->countIFrameSent();
    ++sendSeq;
    t1Start = now;
    if (!iFramePending) iFrameSentAt = now;
    iFramePending = true;
}

void ClientHandler::queueASDU(const IEC104Frame& frame) {
    {
        std::lock_guard<std::mutex> lock(txMutex);
        txQueue.push(frame);
    }
    // The connection thread may be asleep until its next timer: a frame
    // queued from another thread wakes it. Its own frames are seen by the
    // poll that follows (a non-empty queue asks for POLLOUT).
    if (wakeFd >= 0 && std::this_thread::get_id() != workerThread.get_id()) {
        const uint64_t one = 1;
        ssize_t ignored = write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

void ClientHandler::processRxBuffer() { processRxBuffer(steadyNow()); }

void ClientHandler::processRxBuffer(SteadyTime now) {
    // Consumed by offset and compacted once at the end: after the call at
    // most one incomplete APDU (under 257 octets) or one stray octet remains.
    const std::size_t used = cutApdus(rxBuffer.data(), rxBuffer.size(), now);
    if (used > 0) rxBuffer.erase(rxBuffer.begin(), rxBuffer.begin() + static_cast<std::ptrdiff_t>(used));
}

std::size_t ClientHandler::cutApdus(const uint8_t* data, std::size_t size, SteadyTime now) {
    collectingTx = true;
    // The outstation stops after k = 12 unacknowledged I-frames and waits
    // for our S-frame. The ones this chunk owes leave before its frames are
    // decoded and logged, so the outstation sends on meanwhile.
    sendAcksAhead(data, size);
    flushPendingTx();
    std::size_t pos = 0;
    while (size - pos >= 2) {
        if (data[pos] != ApciCodec::START_OCTET) {
            // Octets before a start octet are dropped; the last one waits for more.
            const void* start = std::memchr(data + pos, ApciCodec::START_OCTET, size - pos - 1);
            pos = start ? static_cast<std::size_t>(static_cast<const uint8_t*>(start) - data) : size - 1;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(data[pos + 1]) + 2;
        if (size - pos < n) break;
        handleApdu(data + pos, n, now);
        pos += n;
    }
    collectingTx = false;
    flushPendingTx();
    acksSentAhead = 0;
    return pos;
}

void ClientHandler::sendAcksAhead(const uint8_t* data, std::size_t size) {
    // An S-frame for every 8th I-frame, with the N(R) the handling will have
    // reached there: the octets and their order on the wire are those of
    // sending each at its place, as long as nothing else is sent in between.
    // So the look-ahead stops at the first U-format APDU (it may be answered,
    // or close the connection) and at one too short to be handled. The
    // handling still logs each acknowledgement and resets the counters where
    // it falls, and sends none of those sent ahead.
    if (sock < 0) return;
    uint16_t seq = recvSeq;
    uint16_t unacked = unackedRxCount;
    std::size_t pos = 0;
    while (size - pos >= 2) {
        if (data[pos] != ApciCodec::START_OCTET) {
            const void* start = std::memchr(data + pos, ApciCodec::START_OCTET, size - pos - 1);
            if (!start) return;
            pos = static_cast<std::size_t>(static_cast<const uint8_t*>(start) - data);
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(data[pos + 1]) + 2;
        if (size - pos < n || n < ApciCodec::APDU_HEADER_SIZE) return;
        const uint8_t control1 = data[pos + 2];
        const ApciCodec::FrameFormat f = ApciCodec::classify(control1);
        if (f == ApciCodec::FrameFormat::U) return;
        if (f == ApciCodec::FrameFormat::I) {
            ++seq;
            if (++unacked >= W_ACK_THRESHOLD) {
                sendSFrame(seq);
                if (sock < 0) return;
                ++acksSentAhead;
                unacked = 0;
            }
        }
        pos += n;
    }
}

void ClientHandler::handleIncomingFrame(const std::vector<uint8_t>& frame) { handleIncomingFrame(frame, steadyNow()); }

void ClientHandler::handleIncomingFrame(const std::vector<uint8_t>& frame, SteadyTime now) {
    handleApdu(frame.data(), frame.size(), now);
}

void ClientHandler::handleApdu(const uint8_t* frame, std::size_t size, SteadyTime now) {
    const char* name = info.name.c_str();
    // One clock read for the frame: its log lines and its objects without a
    // time tag carry the time it arrived.
    const WallTime received = std::chrono::system_clock::now();
    // The host sees the frame's values before any of its lines is formatted.
    storeValuesAhead(frame, size, received);
    logFrame("] RX frame: ", frame, size, received);
    if (size < 2 || frame[0] != ApciCodec::START_OCTET || size != static_cast<std::size_t>(frame[1]) + 2) return;
    if (size < ApciCodec::APDU_HEADER_SIZE) {
        Logger::log(Logger::ERROR, "[%s] Incomplet ( bytes < 6 ) frame received. Closing the connection... \n", name);
        disconnectSocket();
        return;
    }
    lastRxTime = now;
    const uint8_t control1 = frame[2];

    switch (ApciCodec::classify(control1)) {
        case ApciCodec::FrameFormat::I:
            ++recvSeq;
            info.status->countIFrameReceived();
            iFramePending = false;
            Logger::logAt(Logger::DEBUG, received, "[%s] Received I frame and local recived frame sequence no %d", name,
                          recvSeq);
            if (!ackPending) {
                ackPending = true;
                t2Start = now;
                Logger::logAt(Logger::DEBUG, received, "[%s] First Unackowledge frame received", name);
            }
            // A reply to one of our commands goes to its command life instead.
            if (!routeControlReply(frame + ApciCodec::APDU_HEADER_SIZE, size - ApciCodec::APDU_HEADER_SIZE, received,
                                   now))
                logHeldLines(frame + ApciCodec::APDU_HEADER_SIZE, size - ApciCodec::APDU_HEADER_SIZE, received);
            // The outstation stops after k = 12 unacknowledged frames; do not let it wait for t2.
            if (++unackedRxCount >= W_ACK_THRESHOLD) {
                if (acksSentAhead > 0)
                    --acksSentAhead;
                else
                    sendSFrame(recvSeq);
                Logger::logAt(Logger::DEBUG, received, "[%s] W frames received, Send S frame , Recived Sq: %d", name,
                              recvSeq);
                ackPending = false;
                unackedRxCount = 0;
            }
            return;

        case ApciCodec::FrameFormat::S:
            Logger::log(Logger::INFO, "[%s] Received S frmae\n", name);
            // N(R) equal to our V(S): every I-frame we sent is acknowledged.
            if (ApciCodec::seqFromOctets(frame[4], frame[5]) == (sendSeq & 0x7FFF)) iFramePending = false;
            return;

        case ApciCodec::FrameFormat::U:
            // What earlier frames owe goes out first: a U-format frame may
            // depend on the socket being open, or close it.
            flushPendingTx();
            break;
    }

    switch (control1) {
        case ApciCodec::STARTDT_ACT:
            Logger::log(Logger::DEBUG, "[%s] STARTDT Activation received \n", name);
            break;
        case ApciCodec::STARTDT_CON: {
            Logger::log(Logger::DEBUG, "[%s] STARTDT Confirmation received \n", name);
            const bool alreadyStarted = startDtConfirmed;
            startDtConfirmed = true;
            uFramePending = false;
            if (sock >= 0) info.status->setState(ConnectionStatus::State::DataTransfer);
            // Data transfer has (re)started: interrogate now rather than serve
            // the values from before the outage until the next interval. On a
            // closed connection the next one interrogates after its own STARTDT con.
            if (!alreadyStarted && sock >= 0) {
                Logger::log(Logger::DEBUG, "[%s] STARTDT confirmed , Send GI", name);
                GISendFuc();
                lastGiTime = now;
                if (controlEnabled()) onDataTransferStarted(now);
            }
            break;
        }
        case ApciCodec::STOPDT_ACT:
            Logger::log(Logger::DEBUG, "[%s] STOPDT Activation received \n", name);
            break;
        case ApciCodec::STOPDT_CON:
            Logger::log(Logger::DEBUG, "[%s] STOPDT Confirmation received \n", name);
            startDtConfirmed = false;
            if (sock >= 0) info.status->setState(ConnectionStatus::State::Connected);
            uFramePending = false;
            if (controlEnabled()) onDataTransferEnded();
            break;
        case ApciCodec::TESTFR_ACT:
            Logger::log(Logger::DEBUG, "[%s] TESTFR Activation received -> Sending Confirmation... \n", name);
            sendUFrame(ApciCodec::TESTFR_CON, now);
            break;
        case ApciCodec::TESTFR_CON:
            Logger::log(Logger::DEBUG, "[%s] TestFR confirmation received \n", name);
            uFramePending = false;
            break;
        default:
            Logger::log(Logger::WARN, "[%s] Wrong U frame in control directionreceived. Closing the connection... \n",
                        name);
            disconnectSocket();
            break;
    }
}
