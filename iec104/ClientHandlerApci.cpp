// APCI layer: U-, S- and I-frames out, the receive stream cut into APDUs,
// and each received APDU handled by its format.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "IEC104MasterPlugin.h"
#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/RedundancyGroup.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/TlsSession.h"
#include "log/Logger.h"

namespace {

ClientHandler::SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

// The acts we send and the bit that marks each one pending.
int actIndex(uint16_t code) {
    switch (code) {
        case ApciCodec::STARTDT_ACT:
        case ApciCodec::STARTDT_CON: return 0;
        case ApciCodec::STOPDT_ACT:
        case ApciCodec::STOPDT_CON: return 1;
        default: return 2;  // TESTFR
    }
}

}  // namespace

static_assert(ApciCodec::SEND_WINDOW_K <= 16, "one send time per outstanding I-frame in iFrameSentTimes");

void ClientHandler::closeForProtocolError(LinkError kind, Logger::Level level, const char* format, ...) {
    char text[Logger::MAX_LOG_LENGTH];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) Logger::logText(level, text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
    if (kind == LinkError::Sequence) info.status->countSequenceError();
    if (kind == LinkError::T1Expired) info.status->countT1Expiry();
    // The host's last error: the line without the "[name] " it begins with.
    const std::size_t prefix = info.name.size() + 3;
    if (n > 0 && static_cast<std::size_t>(n) > prefix) info.status->recordError(text + prefix);
    disconnectSocket();
}

ClientHandler::IFrameCheck ClientHandler::checkIFrame(const uint8_t* frame, uint16_t expectedNs, uint16_t acked) const {
    // Numbered data only flows between STARTDT con and STOPDT con.
    if (!startDtConfirmed) return IFrameCheck::Stopped;
    // Each I-frame must carry the next number: a gap is a lost frame, a
    // repeat a duplicate; neither can be repaired on this connection.
    if (ApciCodec::seqFromOctets(frame[2], frame[3]) != (expectedNs & 0x7FFF)) return IFrameCheck::WrongNs;
    if (ApciCodec::ackAdvance(ApciCodec::seqFromOctets(frame[4], frame[5]), acked, sendSeq) < 0)
        return IFrameCheck::WrongNr;
    return IFrameCheck::Accepted;
}

bool ClientHandler::acceptableIFrame(const uint8_t* frame, std::size_t size) const {
    return size >= ApciCodec::APDU_HEADER_SIZE && frame[0] == ApciCodec::START_OCTET &&
           frame[1] <= ApciCodec::MAX_LENGTH_OCTET && size == static_cast<std::size_t>(frame[1]) + 2 &&
           ApciCodec::classify(frame[2]) == ApciCodec::FrameFormat::I &&
           checkIFrame(frame, recvSeq, ackSeq) == IFrameCheck::Accepted;
}

bool ClientHandler::acceptAcknowledgement(uint16_t nr) {
    const int advance = ApciCodec::ackAdvance(nr, ackSeq, sendSeq);
    if (advance < 0) {
        closeForProtocolError(LinkError::Sequence, Logger::ERROR,
                              "[%s] Received N(R) %u, expected %u to %u. Closing the connection...",
                              info.name.c_str(), nr, ackSeq & 0x7FFFu, sendSeq & 0x7FFFu);
        return false;
    }
    if (advance == 0) return true;
    ackSeq = static_cast<uint16_t>(ackSeq + advance);
    iFramePending = ackSeq != sendSeq;
    // t1 now runs from the oldest frame still unacknowledged.
    if (iFramePending) iFrameSentAt = sentTimes[ackSeq & sentTimesMask];
    return true;
}

bool ClientHandler::canSendQueued() const {
    // Behind TLS octets the socket has not taken, queued frames wait in the queue.
    // In standby nothing numbered goes out, also before the outstation confirms STOPDT.
    return startDtConfirmed && !standbyInForce && !txQueue.empty() &&
           static_cast<uint16_t>(sendSeq - ackSeq) < windowK &&
           !(tlsSession && tlsSession->holdsOutput());
}

void ClientHandler::onWritable(SteadyTime now) {
    if (tlsSession && tlsSession->holdsOutput() && !tlsFlush()) return;
    // STARTDT act goes out in the pass that finds the connection
    // established, before any queued I-frame (in standby: once it is active).
    if (!startDtSent && !standbyInForce) {
        sendActFrame(ApciCodec::STARTDT_ACT, now);
        startDtSent = true;
    }
    sendQueuedFrames(now);
}

void ClientHandler::sendQueuedFrames(SteadyTime now) {
    // Before STARTDT con there is no data transfer; past k unacknowledged
    // frames the outstation need not take more. The rest waits, in order.
    std::lock_guard<std::mutex> lock(txMutex);
    drainingTx = true;
    while (sock >= 0 && canSendQueued()) {
        IEC104Frame& frame = txQueue.front();
        if (controlEnabled()) stampTimeTag(frame);
        sendIFrame(frame.data(), frame.size(), now);
        txQueue.pop();
    }
    drainingTx = false;
}

bool ClientHandler::confirmAct(uint16_t con) {
    const uint8_t bit = static_cast<uint8_t>(1u << actIndex(con));
    if ((actsPending & bit) == 0) return false;
    actsPending = static_cast<uint8_t>(actsPending & ~bit);
    uFramePending = actsPending != 0;
    // t1 goes on for the acts still unconfirmed, from the oldest one's send time.
    bool first = true;
    for (std::size_t i = 0; i < actSentAt.size(); ++i) {
        if ((actsPending & (1u << i)) == 0) continue;
        if (first || actSentAt[i] < uFrameSentAt) uFrameSentAt = actSentAt[i];
        first = false;
    }
    return true;
}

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
    const int act = actIndex(code);
    const uint8_t bit = static_cast<uint8_t>(1u << act);
    if ((actsPending & bit) == 0) actSentAt[static_cast<std::size_t>(act)] = now;
    if (!uFramePending) uFrameSentAt = now;
    actsPending |= bit;
    uFramePending = true;
    sendUFrame(code, now);
}

void ClientHandler::sendSFrame(uint16_t n) {
    if (sock < 0) return;
    const ApciCodec::Header apdu = ApciCodec::sFrame(n);
    sendRaw(apdu.data(), apdu.size());
}

void ClientHandler::sendIFrame(const uint8_t* asdu, std::size_t length) { sendIFrame(asdu, length, steadyNow()); }

void ClientHandler::sendIFrame(const uint8_t* asdu, std::size_t length, SteadyTime now) {
    if (sock < 0) return;
    if (length > ApciCodec::MAX_ASDU_LENGTH) {
        Logger::log(Logger::ERROR, "[%s] ASDU of %zu octets is longer than %zu, not sent", info.name.c_str(),
                    length, ApciCodec::MAX_ASDU_LENGTH);
        return;
    }
    Logger::log(Logger::DEBUG, "[%s] TX - I frame seq - SendSeq = %d , RecvSeq = %d", info.name.c_str(), sendSeq,
                recvSeq);
    // Sequence numbers are stamped now, so a frame that waited in the queue never carries stale ones.
    uint8_t apdu[ApciCodec::MAX_APDU_SIZE];
    const ApciCodec::Header header = ApciCodec::iFrameHeader(length, sendSeq, recvSeq);
    std::memcpy(apdu, header.data(), header.size());
    if (length > 0) std::memcpy(apdu + header.size(), asdu, length);
    // Every ASDU is built with originator address 0; a configured one goes
    // into the second cause octet of each.
    if (info.settings.originatorAddress != 0 && length > 3) apdu[header.size() + 3] = info.settings.originatorAddress;
    if (sendRaw(apdu, header.size() + length)) info.status->countIFrameSent();
    sentTimes[sendSeq & sentTimesMask] = now;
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
    const int wake = wakeFd.load();
    if (wake >= 0 && !workerThread.isCurrent()) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake, &one, sizeof one);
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
    // logged and decoded, so the outstation sends on meanwhile. A chunk of
    // one APDU (a quiet link) has its values reach the host before that
    // system call (handleApdu); a chunk of several (a busy outstation, where
    // the S-frame's moment sets the rate) sends them first.
    acksAheadFrom = data;
    acksAheadSize = size;
    acksAheadClosed = false;
    bool wasOpen = sock >= 0;
    if (holdsSeveralApdus(data, size)) {
        acksAheadFrom = nullptr;
        sendAcksAhead(data, size);
        flushPendingTx();
        if (wasOpen && sock < 0) wasOpen = false;  // the frames read before it are still handled
    }
    // After the S-frames: looking up a window's tags takes microseconds the
    // outstation would otherwise spend waiting.
    warmTags(data, size);
    std::size_t pos = 0;
    while (size - pos >= 2) {
        if (data[pos] != ApciCodec::START_OCTET) {
            // Octets before a start octet are dropped; the last one waits for more.
            const void* start = std::memchr(data + pos, ApciCodec::START_OCTET, size - pos - 1);
            pos = start ? static_cast<std::size_t>(static_cast<const uint8_t*>(start) - data) : size - 1;
            continue;
        }
        const uint8_t lengthOctet = data[pos + 1];
        const std::size_t n = static_cast<std::size_t>(lengthOctet) + 2;
        if (lengthOctet > ApciCodec::MAX_LENGTH_OCTET) {
            // No APDU is that long: handled (and refused) at once with what
            // has arrived, without waiting for octets that would make up the claim.
            handleApdu(data + pos, std::min(n, size - pos), now);
        } else {
            if (size - pos < n) break;
            handleApdu(data + pos, n, now);
            pos += n;
        }
        // The frames read before a failed acknowledgement are still handled.
        if (acksAheadClosed) wasOpen = acksAheadClosed = false;
        if (wasOpen && sock < 0) {
            // What follows a close belongs to a stream no longer trusted: none
            // of it is handled, and none of it is kept for the next connection.
            pos = size;
            break;
        }
    }
    // A chunk without a complete APDU owes none.
    acksAheadFrom = nullptr;
    collectingTx = false;
    if (notTopicalOwed) {
        notTopicalOwed = false;
        markTagsNotTopical();
    }
    flushPendingTx();
    acksSentAhead = 0;
    return pos;
}

bool ClientHandler::holdsSeveralApdus(const uint8_t* data, std::size_t size) {
    // The first APDU at the chunk's first octet and a second one complete
    // behind it; a chunk that begins elsewhere (octets of a lost framing)
    // sends its S-frames after its first APDU's values are stored.
    if (size < 2 || data[0] != ApciCodec::START_OCTET) return false;
    const std::size_t first = static_cast<std::size_t>(data[1]) + 2;
    if (size < first + 2 || data[first] != ApciCodec::START_OCTET) return false;
    return size - first >= static_cast<std::size_t>(data[first + 1]) + 2;
}

void ClientHandler::sendAcksAhead(const uint8_t* data, std::size_t size) {
    // An S-frame for every 8th I-frame, with the N(R) the handling will have
    // reached there: the octets and their order on the wire are those of
    // sending each at its place, as long as nothing else is sent in between
    // and the handling accepts every frame up to there. So the look-ahead
    // stops at the first U-format APDU (it may be answered, or close the
    // connection), at one with an impossible length, and at the first I- or
    // S-frame the handling would refuse (checked by the same rules). The
    // handling still logs each acknowledgement and resets the counters where
    // it falls, and sends none of those sent ahead.
    if (sock < 0 || !startDtConfirmed) return;
    uint16_t seq = recvSeq;
    uint16_t acked = ackSeq;
    uint16_t unacked = unackedRxCount;
    std::size_t pos = 0;
    while (size - pos >= 2) {
        if (data[pos] != ApciCodec::START_OCTET) {
            const void* start = std::memchr(data + pos, ApciCodec::START_OCTET, size - pos - 1);
            if (!start) return;
            pos = static_cast<std::size_t>(static_cast<const uint8_t*>(start) - data);
            continue;
        }
        const uint8_t lengthOctet = data[pos + 1];
        const std::size_t n = static_cast<std::size_t>(lengthOctet) + 2;
        if (lengthOctet < ApciCodec::MIN_LENGTH_OCTET || lengthOctet > ApciCodec::MAX_LENGTH_OCTET || size - pos < n)
            return;
        const uint8_t* frame = data + pos;
        const ApciCodec::FrameFormat f = ApciCodec::classify(frame[2]);
        if (f == ApciCodec::FrameFormat::U) return;
        if (f == ApciCodec::FrameFormat::I && checkIFrame(frame, seq, acked) != IFrameCheck::Accepted) return;
        const int advance = ApciCodec::ackAdvance(ApciCodec::seqFromOctets(frame[4], frame[5]), acked, sendSeq);
        if (advance < 0) return;
        acked = static_cast<uint16_t>(acked + advance);
        if (f == ApciCodec::FrameFormat::I) {
            ++seq;
            if (++unacked >= windowW) {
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
    // The host sees the frame's values before any of its lines is formatted;
    // nothing of a frame the link checks refuse reaches the tags.
    const bool accepted = acceptableIFrame(frame, size);
    if (accepted)
        storeValuesAhead(frame, size, received);
    else
        heldLines = HeldLines{};
    if (acksAheadFrom) {
        // From this APDU on: nothing of the chunk has been handled yet.
        const uint8_t* from = acksAheadFrom;
        acksAheadFrom = nullptr;
        const bool open = sock >= 0;
        sendAcksAhead(from, acksAheadSize - static_cast<std::size_t>(frame - from));
        flushPendingTx();
        acksAheadClosed = open && sock < 0;
    }
    // An I-frame that will reach its sequence line with no line logged in
    // between has its dump queued together with that line, below.
    const bool dumpWithSequenceLine =
        accepted && ApciCodec::ackAdvance(ApciCodec::seqFromOctets(frame[4], frame[5]), ackSeq, sendSeq) >= 0;
    if (!dumpWithSequenceLine) logFrame("] RX frame: ", frame, size, received);
    if (size < 2 || frame[0] != ApciCodec::START_OCTET) return;
    if (frame[1] > ApciCodec::MAX_LENGTH_OCTET) {
        // The stream has lost its framing, as with a length below 4.
        closeForProtocolError(LinkError::Framing, Logger::ERROR,
                              "[%s] APDU length %u is above %u. Closing the connection...", name,
                              static_cast<unsigned>(frame[1]), static_cast<unsigned>(ApciCodec::MAX_LENGTH_OCTET));
        return;
    }
    if (size != static_cast<std::size_t>(frame[1]) + 2) return;
    if (size < ApciCodec::APDU_HEADER_SIZE) {
        closeForProtocolError(LinkError::Framing, Logger::ERROR,
                              "[%s] Incomplet ( bytes < 6 ) frame received. Closing the connection... \n", name);
        return;
    }
    lastRxTime = now;
    const uint8_t control1 = frame[2];

    switch (ApciCodec::classify(control1)) {
        case ApciCodec::FrameFormat::I: {
            const IFrameCheck check = checkIFrame(frame, recvSeq, ackSeq);
            if (check == IFrameCheck::Stopped) {
                closeForProtocolError(LinkError::State, Logger::ERROR,
                                      "[%s] I-frame received while data transfer is stopped (no STARTDT con). "
                                      "Closing the connection...",
                                      name);
                return;
            }
            if (check == IFrameCheck::WrongNs) {
                closeForProtocolError(LinkError::Sequence, Logger::ERROR,
                                      "[%s] Received N(S) %u, expected %u. Closing the connection...", name,
                                      ApciCodec::seqFromOctets(frame[2], frame[3]), recvSeq & 0x7FFFu);
                return;
            }
            // A wrong N(R) closes here.
            if (!acceptAcknowledgement(ApciCodec::seqFromOctets(frame[4], frame[5]))) return;
            ++recvSeq;
            info.status->countIFrameReceived();
            if (dumpWithSequenceLine)
                logIFrameLines(frame, size, received);
            else
                Logger::logAt(Logger::DEBUG, received, "[%s] Received I frame and local recived frame sequence no %d",
                              name, recvSeq);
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
            if (++unackedRxCount >= windowW) {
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
        }

        case ApciCodec::FrameFormat::S:
            Logger::log(Logger::INFO, "[%s] Received S frmae\n", name);
            acceptAcknowledgement(ApciCodec::seqFromOctets(frame[4], frame[5]));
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
            // A confirmation that answers no act of ours changes nothing.
            if (!confirmAct(ApciCodec::STARTDT_CON)) {
                Logger::log(Logger::WARN, "[%s] STARTDT con without a pending STARTDT act, ignored", name);
                break;
            }
            Logger::log(Logger::DEBUG, "[%s] STARTDT Confirmation received \n", name);
            const bool alreadyStarted = startDtConfirmed;
            startDtConfirmed = true;
            // Data transfer has (re)started: interrogate now rather than serve
            // the values from before the outage until the next interval. On a
            // closed connection the next one interrogates after its own STARTDT con.
            // A confirmation that arrives after the driver went to standby starts nothing:
            // the STOPDT act that follows it is on its way.
            if (!alreadyStarted && sock >= 0 && !standbyInForce) {
                Logger::log(Logger::DEBUG, "[%s] STARTDT confirmed , Send GI", name);
                GISendFuc();
                lastGiTime = now;
                sendGroupInterrogations(now);
                publishLinkEvent(IEC104_LINK_DATA_TRANSFER_STARTED, std::chrono::system_clock::now());
                if (info.group) info.group->pathDataTransfer(info.path);
                if (controlEnabled()) onDataTransferStarted(now);
            }
            // Shown to the host only once commands are accepted: a host that
            // writes as soon as it sees data transfer is not refused.
            if (sock >= 0 && !standbyInForce) info.status->setState(ConnectionStatus::State::DataTransfer);
            break;
        }
        case ApciCodec::STOPDT_ACT:
            Logger::log(Logger::DEBUG, "[%s] STOPDT Activation received \n", name);
            break;
        case ApciCodec::STOPDT_CON:
            if (!confirmAct(ApciCodec::STOPDT_CON)) {
                Logger::log(Logger::WARN, "[%s] STOPDT con without a pending STOPDT act, ignored", name);
                break;
            }
            Logger::log(Logger::DEBUG, "[%s] STOPDT Confirmation received \n", name);
            if (startDtConfirmed) publishLinkEvent(IEC104_LINK_DATA_TRANSFER_STOPPED, std::chrono::system_clock::now());
            // Stopped for standby, the values are no longer kept up to date;
            // the link stays (no loss: its record is the stop's).
            if (startDtConfirmed && standbyInForce) setTagsNotTopical();
            startDtConfirmed = false;
            if (sock >= 0) info.status->setState(ConnectionStatus::State::Connected);
            if (controlEnabled()) onDataTransferEnded();
            break;
        case ApciCodec::TESTFR_ACT:
            Logger::log(Logger::DEBUG, "[%s] TESTFR Activation received -> Sending Confirmation... \n", name);
            sendUFrame(ApciCodec::TESTFR_CON, now);
            break;
        case ApciCodec::TESTFR_CON:
            if (!confirmAct(ApciCodec::TESTFR_CON)) {
                Logger::log(Logger::WARN, "[%s] TESTFR con without a pending TESTFR act, ignored", name);
                break;
            }
            Logger::log(Logger::DEBUG, "[%s] TestFR confirmation received \n", name);
            break;
        default:
            closeForProtocolError(LinkError::Framing, Logger::WARN,
                                  "[%s] Wrong U frame in control directionreceived. Closing the connection... \n",
                                  name);
            break;
    }
}
