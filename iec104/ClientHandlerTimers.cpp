// t1, t2, t3 and the periodic general interrogation, evaluated once per loop pass.
#include <algorithm>

#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/ConnectionStatus.h"
#include "log/Logger.h"

// t1: a sent I-frame or act frame unacknowledged; t2: a received I-frame
// unacknowledged; t3: receive silence before TESTFR act (t1Timeout ...,
// set when the connection is made).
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
    if ((iFramePending && iFrameSentAt + t1Timeout < now) || (uFramePending && uFrameSentAt + t1Timeout < now)) {
        closeForProtocolError(LinkError::T1Expired, Logger::ERROR,
                              "[%s] T1 expired , No ack disconnecting due to pending ack of I frmae %d and U frame %d",
                              info.name.c_str(), iFramePending ? 1 : 0, uFramePending ? 1 : 0);
        return;
    }

    if (ackPending && t2Start + t2Timeout < now) {
        sendSFrame(recvSeq);
        Logger::log(Logger::DEBUG, "[%s] T2 expired, Send S frame , Recived Sq: %d", info.name.c_str(), recvSeq);
        ackPending = false;
        unackedRxCount = 0;
        if (sock < 0) return;
    }

    if (lastRxTime + t3Timeout < now) {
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
    if (startDtConfirmed) {
        for (const GroupInterrogation& g : info.settings.groupInterrogations) {
            if (g.interval == 0 || now - lastGroupAt[g.group - 1] < std::chrono::seconds(g.interval)) continue;
            sendGroupInterrogation(g.group);
            lastGroupAt[g.group - 1] = now;
        }
    }
    if (controlEnabled()) processControlTimers(now);
}

ClientHandler::SteadyTime ClientHandler::nextTimerDeadline() const {
    // t1 to t3 compare strictly: they act at the first instant after reference + time-out.
    constexpr SteadyTime::duration AFTER{1};
    SteadyTime next = lastRxTime + t3Timeout + AFTER;
    if (iFramePending) next = std::min(next, iFrameSentAt + t1Timeout + AFTER);
    if (uFramePending) next = std::min(next, uFrameSentAt + t1Timeout + AFTER);
    if (ackPending) next = std::min(next, t2Start + t2Timeout + AFTER);
    if (startDtConfirmed && info.giInterval != 0) next = std::min(next, lastGiTime + std::chrono::seconds(info.giInterval));
    if (startDtConfirmed) {
        for (const GroupInterrogation& g : info.settings.groupInterrogations)
            if (g.interval != 0) next = std::min(next, lastGroupAt[g.group - 1] + std::chrono::seconds(g.interval));
    }
    if (controlEnabled()) next = std::min(next, nextControlDeadline());
    if (tlsHeldOutput) next = std::min(next, tlsHeldSince + TLS_SEND_LIMIT);
    return next;
}

void ClientHandler::GISendFuc() { sendInterrogation(20); }

void ClientHandler::sendGroupInterrogation(uint8_t group) {
    Logger::log(Logger::DEBUG, "[%s] Group %u interrogation", info.name.c_str(), group);
    sendInterrogation(static_cast<uint8_t>(20 + group));
}

void ClientHandler::sendInterrogation(uint8_t qoi) {
    const uint8_t asdu[] = {
        0x64,                                          // C_IC_NA_1, interrogation command
        0x01,                                          // SQ = 0, one object
        0x06,                                          // cause: activation
        0x00,                                          // originator address
        static_cast<uint8_t>(info.slaveAddress & 0xFF),  // common address, low octet first
        static_cast<uint8_t>(info.slaveAddress >> 8),
        0x00, 0x00, 0x00,                              // information object address 0
        qoi,                                           // QOI 20: station, 21..36: group 1..16
    };
    queueASDU(IEC104Frame(asdu, sizeof asdu));
}

void ClientHandler::sendGroupInterrogations(SteadyTime now) {
    for (const GroupInterrogation& g : info.settings.groupInterrogations) {
        sendGroupInterrogation(g.group);
        lastGroupAt[g.group - 1] = now;
    }
}
