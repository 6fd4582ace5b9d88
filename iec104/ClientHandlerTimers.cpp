// t1, t2, t3 and the periodic general interrogation, evaluated once per loop pass.
#include <algorithm>

#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "log/Logger.h"

namespace {

constexpr std::chrono::seconds T1_TIMEOUT{15};  // sent I-frame or act frame unacknowledged
constexpr std::chrono::seconds T2_TIMEOUT{10};  // received I-frame unacknowledged
constexpr std::chrono::seconds T3_TIMEOUT{20};  // receive silence before TESTFR act

}  // namespace

void ClientHandler::processTimers() { processTimers(std::chrono::steady_clock::now()); }

void ClientHandler::processTimers(SteadyTime now) {
    // Timers belong to a live connection.
    if (sock < 0) return;
    if (tlsSession) {
        checkTlsHeldOutput(now);
        if (sock < 0) return;
    }

    // t1 measures the oldest frame still awaiting its acknowledgement; on
    // expiry the connection is closed and the thread connects again.
    if ((iFramePending && iFrameSentAt + T1_TIMEOUT < now) || (uFramePending && uFrameSentAt + T1_TIMEOUT < now)) {
        closeForProtocolError(LinkError::T1Expired, Logger::ERROR,
                              "[%s] T1 expired , No ack disconnecting due to pending ack of I frmae %d and U frame %d",
                              info.name.c_str(), iFramePending ? 1 : 0, uFramePending ? 1 : 0);
        return;
    }

    if (ackPending && t2Start + T2_TIMEOUT < now) {
        sendSFrame(recvSeq);
        Logger::log(Logger::DEBUG, "[%s] T2 expired, Send S frame , Recived Sq: %d", info.name.c_str(), recvSeq);
        ackPending = false;
        unackedRxCount = 0;
        if (sock < 0) return;
    }

    if (lastRxTime + T3_TIMEOUT < now) {
        Logger::log(Logger::DEBUG, "[%s] T3 expired, Send TESTFR", info.name.c_str());
        sendActFrame(ApciCodec::TESTFR_ACT, now);
        lastRxTime = now;
        if (sock < 0) return;
    }

    // Interval 0: interrogated when data transfer starts (STARTDT con), never
    // periodically; an interrogation per pass would flood the outstation.
    if (startDtConfirmed && info.giInterval != 0 && now - lastGiTime >= std::chrono::seconds(info.giInterval)) {
        Logger::log(Logger::DEBUG, "[%s] GI Interval , Send GI", info.name.c_str());
        GISendFuc();
        lastGiTime = now;
    }
    if (controlEnabled()) processControlTimers(now);
}

ClientHandler::SteadyTime ClientHandler::nextTimerDeadline() const {
    // t1 to t3 compare strictly: they act at the first instant after reference + time-out.
    constexpr SteadyTime::duration AFTER{1};
    SteadyTime next = lastRxTime + T3_TIMEOUT + AFTER;
    if (iFramePending) next = std::min(next, iFrameSentAt + T1_TIMEOUT + AFTER);
    if (uFramePending) next = std::min(next, uFrameSentAt + T1_TIMEOUT + AFTER);
    if (ackPending) next = std::min(next, t2Start + T2_TIMEOUT + AFTER);
    if (startDtConfirmed && info.giInterval != 0) next = std::min(next, lastGiTime + std::chrono::seconds(info.giInterval));
    if (controlEnabled()) next = std::min(next, nextControlDeadline());
    if (tlsHeldOutput) next = std::min(next, tlsHeldSince + TLS_SEND_LIMIT);
    return next;
}

void ClientHandler::GISendFuc() {
    const uint8_t asdu[] = {
        0x64,                                          // C_IC_NA_1, interrogation command
        0x01,                                          // SQ = 0, one object
        0x06,                                          // cause: activation
        0x00,                                          // originator address
        static_cast<uint8_t>(info.slaveAddress & 0xFF),  // common address, low octet first
        static_cast<uint8_t>(info.slaveAddress >> 8),
        0x00, 0x00, 0x00,                              // information object address 0
        0x14,                                          // QOI 20: station interrogation
    };
    queueASDU(IEC104Frame(asdu, sizeof asdu));
}
