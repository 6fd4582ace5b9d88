// The tests' one way into a ClientHandler's protocol state.
#pragma once

#include "iec104/ClientHandler.h"
#include "iec104/TlsSession.h"

// Passes static calls straight through to a ClientHandler, so a test can drive single protocol
// steps without running its loop. State comes back mostly as references, so a test can plant a
// value, call one operation and read the result from the same field. Nothing here locks or checks,
// so each call has whatever preconditions the handler's own method has. Overloads that take a
// SteadyTime hand the test's chosen moment to the handler.
struct ClientHandlerTestAccess {
    using H = ClientHandler;
    using SteadyTime = ClientHandler::SteadyTime;

    // State.
    static MasterInfo& info(H& h) { return h.info; }
    // Octets put in here can be given to processRxBuffer directly, with no socket read in between.
    static std::vector<uint8_t>& rxBuffer(H& h) { return h.rxBuffer; }
    static int32_t& sock(H& h) { return h.sock; }
    static int32_t& connState(H& h) { return h.connState; }
    static bool& startDtConfirmed(H& h) { return h.startDtConfirmed; }
    static bool& startDtSent(H& h) { return h.startDtSent; }
    // IEC 104 sequence numbers run from 0 to 32767 and then wrap to 0, but a uint16_t also accepts
    // larger values, so the caller must keep to the range. Planting 32767 starts a test right at
    // the wrap.
    static uint16_t& sendSeq(H& h) { return h.sendSeq; }
    static uint16_t& recvSeq(H& h) { return h.recvSeq; }
    // Uses the same clock type as the now given to processTimers: plant a start, pass a later now,
    // and the interval has elapsed without sleeping.
    static SteadyTime& t1Start(H& h) { return h.t1Start; }
    static SteadyTime& t2Start(H& h) { return h.t2Start; }
    static SteadyTime& lastRxTime(H& h) { return h.lastRxTime; }
    static SteadyTime& lastGiTime(H& h) { return h.lastGiTime; }
    static FrameQueue& txQueue(H& h) { return h.txQueue; }
    // The octets of the first queued ASDU.
    static std::vector<uint8_t> frontAsdu(H& h) {
        // Needs at least one queued frame, as emptiness is not tested here. The frame is only
        // looked at and stays in the queue.
        const IEC104Frame& f = h.txQueue.front();
        // A copy, so the result stays valid after the queue changes.
        return std::vector<uint8_t>(f.data(), f.data() + f.size());
    }
    static bool& ackPending(H& h) { return h.ackPending; }
    static bool& uFramePending(H& h) { return h.uFramePending; }
    static bool& iFramePending(H& h) { return h.iFramePending; }
    // An atomic cannot be copied, so this has to be a reference; reads and writes through it
    // remain atomic.
    static std::atomic<bool>& running(H& h) { return h.running; }
    static SteadyTime& iFrameSentAt(H& h) { return h.iFrameSentAt; }
    static SteadyTime& uFrameSentAt(H& h) { return h.uFrameSentAt; }
    static uint16_t& unackedRxCount(H& h) { return h.unackedRxCount; }
    static std::atomic<int>& wakeFd(H& h) { return h.wakeFd; }
    static uint16_t& ackSeq(H& h) { return h.ackSeq; }
    // Takes wall-clock time, unlike the SteadyTime used by the timer calls.
    static void logResourceError(H& h, const char* what, int error, std::chrono::system_clock::time_point now) {
        h.logResourceError(what, error, now);
    }

    // Operations.
    static bool connectSocket(H& h) { return h.connectSocket(); }
    static void disconnectSocket(H& h) { h.disconnectSocket(); }
    static void sendUFrame(H& h, uint16_t code) { h.sendUFrame(code); }
    static void sendSFrame(H& h, uint16_t n) { h.sendSFrame(n); }
    static void sendIFrame(H& h, const std::vector<uint8_t>& asdu) { h.sendIFrame(asdu.data(), asdu.size()); }
    static void queueASDU(H& h, const IEC104Frame& f) { h.queueASDU(f); }
    static void processRxBuffer(H& h) { h.processRxBuffer(); }
    static void handleIncomingFrame(H& h, const std::vector<uint8_t>& f) { h.handleIncomingFrame(f); }
    static void processTimers(H& h, SteadyTime now) { h.processTimers(now); }
    static void sendUFrame(H& h, uint16_t code, SteadyTime now) { h.sendUFrame(code, now); }
    static void sendIFrame(H& h, const std::vector<uint8_t>& asdu, SteadyTime now) {
        h.sendIFrame(asdu.data(), asdu.size(), now);
    }
    static void sendIFrame(H& h, const IEC104Frame& frame, SteadyTime now) { h.sendIFrame(frame.data(), frame.size(), now); }
    static void sendActFrame(H& h, uint16_t code, SteadyTime now) { h.sendActFrame(code, now); }
    static void processRxBuffer(H& h, SteadyTime now) { h.processRxBuffer(now); }
    static void handleIncomingFrame(H& h, const std::vector<uint8_t>& f, SteadyTime now) {
        h.handleIncomingFrame(f, now);
    }
    static void onConnected(H& h, SteadyTime now) { h.onConnected(now); }
    static void sendQueuedFrames(H& h, SteadyTime now) { h.sendQueuedFrames(now); }
    // One recv into rxBuffer and its processing; true while the socket still delivers data.
    static bool receiveChunk(H& h) { return h.receiveChunk() == ClientHandler::RxResult::Data; }
    // Whether reads go into the large receive buffer, and when one last needed it.
    static bool rxLarge(const H& h) { return static_cast<bool>(h.rxLarge); }
    static SteadyTime& rxLastLargeRead(H& h) { return h.rxLastLargeRead; }
    static void GISendFuc(H& h) { h.GISendFuc(); }
    // TLS: the files loaded for an attempt, one handshake step (true once done; false on failure in *failed).
    static bool prepareTls(H& h) { return h.prepareTls(); }
    static bool tlsHandshakeStep(H& h, SteadyTime now, bool* failed) {
        // Three outcomes fold into two flags: Done gives true with *failed false, Failed gives
        // false with *failed true, and any other step gives false for both, meaning the handshake
        // is still under way. The flag is written on every call, so the pointer must not be null.
        const ClientHandler::TlsStep step = h.tlsHandshakeStep(now);
        *failed = step == ClientHandler::TlsStep::Failed;
        return step == ClientHandler::TlsStep::Done;
    }
    static int pollTimeoutMs(const H& h, SteadyTime now) { return h.pollTimeoutMs(now); }
    // What the loop does on POLLOUT.
    static void onWritable(H& h, SteadyTime now) { h.onWritable(now); }
    static void followStandby(H& h, SteadyTime now) { h.followStandby(now); }
    // The TLS session holds octets the socket has not taken yet.
    static bool tlsHoldsOutput(const H& h) { return h.tlsSession && h.tlsSession->holdsOutput(); }
    // The TLS context the last prepareTls loaded (shared by connections of the same files).
    static const void* tlsContext(const H& h) { return h.tlsContext.get(); }
    static void parseASDU(H& h, const uint8_t* p, std::size_t n) { h.parseASDU(p, n); }
    static void parseASDU(H& h, const uint8_t* p, std::size_t n, std::chrono::system_clock::time_point received) {
        h.parseASDU(p, n, received);
    }
    static bool CheckASDUType(H& h, uint8_t t) { return h.CheckASDUType(t); }
    // The order is c, then t, the reverse of decodeInformationObjects. Both are uint8_t, so
    // swapped arguments still compile.
    static bool CheckASDUCOT(H& h, uint8_t c, uint8_t t) { return h.CheckASDUCOT(c, t); }
    static void decodeInformationObjects(H& h, uint8_t t, uint8_t c, const uint8_t* d, std::size_t n, uint8_t count,
                                         bool sq) {
        h.decodeInformationObjects(t, c, d, n, count, sq);
    }
    // No length goes with p, so the caller must provide all seven octets of a CP56Time2a. The
    // result may be empty and has to be tested before use.
    static std::optional<std::chrono::system_clock::time_point> decodeCP56Time2a(H& h, const uint8_t* p) {
        return h.decodeCP56Time2a(p);
    }
    // Hands over an object the test built itself, with no ASDU parsed first.
    static void dispatchToTagManager(H& h, const IEC104InformationObject& o) { h.dispatchToTagManager(o); }
};
