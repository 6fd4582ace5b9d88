// One IEC 60870-5-104 master connection to one outstation: its socket and
// thread, the APCI layer, the timers and the ASDU pipeline into the tags.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iec104/ApciCodec.h"
#include "iec104/ConnectionThread.h"
#include "iec104/Endpoint.h"
#include "iec104/FrameQueue.h"
#include "iec104/IEC104Frame.h"
#include "iec104/IEC104InformationObject.h"
#include "iec104/MasterInfo.h"
#include "iec104/LineRateLimit.h"
#include "iec104/PageBuffer.h"
#include "log/Logger.h"
#include "tags/IoaTable.h"

class TlsContext;
class TlsSession;

class ClientHandler {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    explicit ClientHandler(MasterInfo info);
    ~ClientHandler();
    ClientHandler(const ClientHandler&) = delete;
    ClientHandler& operator=(const ClientHandler&) = delete;

    // Launches the connection thread (once); returns at once.
    void start();
    // Ends the connection thread and closes the socket; returns after the join.
    void stop();
    bool isRunning() const;

    // Logs a header line and one line per tag of this connection.
    void dumpAllTags() const;

    // Why the link layer closed a connection (closeForProtocolError).
    enum class LinkError : uint8_t {
        Framing,    // an impossible length octet, an unknown U-format function
        Sequence,   // a received N(S) or N(R) out of sequence
        State,      // an I-frame while data transfer is stopped
        T1Expired,  // no acknowledgement or confirmation within t1
    };

private:
    friend struct ClientHandlerTestAccess;

    // Connection thread and socket.
    void clientThreadFunc();
    static void* threadEntry(void* handler);
    bool connectSocket();
    void disconnectSocket();
    // <Host>: the next resolved address of this attempt (resolving first when
    // the attempt begins); false, after the attempt's one line, when none is left.
    bool connectNextAddress();
    // A connection attempt to one address failed for `why`: true when the
    // next address of the attempt is being connected to.
    bool tryNextAddress(const char* why);
    // Opens the non-blocking socket and starts connecting to `address`;
    // false with the connect error in `error` (0 when no socket was had).
    bool openAndConnect(const sockaddr* address, socklen_t length, int family, int& error);
    // A new TCP connection: counters and everything owed or awaited start afresh.
    void onConnected(SteadyTime now);
    // One recv of up to RX_CHUNK_SIZE octets into rxBuffer, processed at once.
    enum class RxResult { Data, NoData, Interrupted, Closed, Failed };
    RxResult receiveChunk();
    // Waits RECONNECT_DELAY, or less if stop() is called meanwhile.
    void waitReconnectDelay();
    // The one place that decides how long the loop may wait in poll: until
    // the next timer deadline, -1 while connecting (a stop or the outcome of
    // the attempt wakes it), and the fixed pass period without the eventfd.
    int pollTimeoutMs() const;
    int pollTimeoutMs(SteadyTime now) const;

    // APCI layer.
    void sendUFrame(uint16_t code);
    void sendSFrame(uint16_t n);
    void sendIFrame(const uint8_t* asdu, std::size_t length);
    void queueASDU(const IEC104Frame& frame);
    void processRxBuffer();
    void handleIncomingFrame(const std::vector<uint8_t>& frame);
    // The same, with the time of the pass given.
    void sendUFrame(uint16_t code, SteadyTime now);
    void sendIFrame(const uint8_t* asdu, std::size_t length, SteadyTime now);
    void processRxBuffer(SteadyTime now);
    void handleIncomingFrame(const std::vector<uint8_t>& frame, SteadyTime now);
    // Hands every complete APDU at the front of data[0, size) to handleApdu,
    // as processRxBuffer does for rxBuffer; returns the octets consumed.
    std::size_t cutApdus(const uint8_t* data, std::size_t size, SteadyTime now);
    // Sends at once the S-frames that handling data[0, size) will owe; see cutApdus.
    void sendAcksAhead(const uint8_t* data, std::size_t size);
    // A complete APDU at the start of the chunk and another right behind it.
    static bool holdsSeveralApdus(const uint8_t* data, std::size_t size);
    void warmTags(const uint8_t* data, std::size_t size);
    // handleIncomingFrame for an APDU wherever it lies.
    void handleApdu(const uint8_t* frame, std::size_t size, SteadyTime now);
    // Sends a U-format act frame that awaits its confirmation (STARTDT,
    // STOPDT, TESTFR).
    void sendActFrame(uint16_t code, SteadyTime now);
    // A received confirmation: true if it answers our pending act for it,
    // which it then clears.
    bool confirmAct(uint16_t con);
    // Every protocol error that ends a connection comes here: one line
    // (ERROR unless stated) naming the connection and what was wrong, then
    // the normal disconnect and reconnect.
    void closeForProtocolError(LinkError kind, Logger::Level level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The link checks of a received I-frame (control octets at frame[2..5]),
    // given the N(S) expected and the oldest unacknowledged own frame.
    enum class IFrameCheck : uint8_t { Accepted, Stopped, WrongNs, WrongNr };
    IFrameCheck checkIFrame(const uint8_t* frame, uint16_t expectedNs, uint16_t acked) const;
    // A complete, well-formed I-frame that the link checks accept now.
    bool acceptableIFrame(const uint8_t* frame, std::size_t size) const;
    // The N(R) of a received I- or S-frame: acknowledges what it covers, or
    // closes the connection (false) if it names a frame never sent or goes
    // back behind what was acknowledged already.
    bool acceptAcknowledgement(uint16_t nr);
    // Sends queued ASDUs in order while data transfer is started and the
    // window of k unacknowledged I-frames is open.
    void sendQueuedFrames(SteadyTime now);
    // Whether sendQueuedFrames would send something now; txMutex held.
    bool canSendQueued() const;
    // What the loop does when the socket takes octets: held TLS output
    // first, then STARTDT act once and the queued I-frames.
    void onWritable(SteadyTime now);
    // One ERROR line per failure to get a descriptor, at most one per 10 s
    // (the attempts go on every 5 s).
    void logResourceError(const char* what, int error, std::chrono::system_clock::time_point now);
    // The DEBUG line "[<name>] <tail><hex dump>\n" of one APDU, time-stamped
    // `when`; tail is "] RX frame: " or "] TX frame: ".
    void logFrame(const char* tail, const uint8_t* frame, std::size_t size,
                  std::chrono::system_clock::time_point when) const;
    // One APDU out. While a received chunk is handled it joins txPending;
    // otherwise it is sent at once (sendNow).
    bool sendRaw(const uint8_t* data, std::size_t length);
    // One send call without SIGPIPE; a failed or short send closes the connection.
    bool sendNow(const uint8_t* data, std::size_t length);
    // Sends what txPending holds, in one call.
    void flushPendingTx();

    // Timers and general interrogation.
    void processTimers();
    void processTimers(SteadyTime now);
    // The earliest time at which processTimers acts on the present state.
    SteadyTime nextTimerDeadline() const;
    void GISendFuc();
    // C_IC_NA_1 with the qualifier `qoi`; QOI 20 + group for a group.
    void sendInterrogation(uint8_t qoi);
    void sendGroupInterrogation(uint8_t group);
    // Every configured group interrogation, at the start of data transfer.
    void sendGroupInterrogations(SteadyTime now);

    // ASDU pipeline. The overloads with `received` take the wall-clock time
    // of the frame's arrival, read once per frame: its log lines carry it, and
    // so do its objects that have no time tag of their own.
    using WallTime = std::chrono::system_clock::time_point;
    void parseASDU(const uint8_t* asdu, std::size_t length);
    void parseASDU(const uint8_t* asdu, std::size_t length, WallTime received);
    bool CheckASDUType(uint8_t typeId);
    bool CheckASDUCOT(uint8_t cot, uint8_t typeId);
    void decodeInformationObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length, uint8_t count,
                                  bool sq);
    void decodeInformationObjects(uint8_t typeId, uint8_t cot, const uint8_t* data, std::size_t length, uint8_t count,
                                  bool sq, WallTime received);
    // The time of a time tag; empty when the tag is not valid (cp56Time2aValid).
    std::optional<std::chrono::system_clock::time_point> decodeCP56Time2a(const uint8_t* p);
    void dispatchToTagManager(const IEC104InformationObject& obj);
    void dispatchToTagManager(const IEC104InformationObject& obj, WallTime received);
    // The connection's copy of the IOA index, renewed first if the manager's
    // index changed since it was built; nullptr without a tag manager.
    const IoaTable* currentIoaTable();
    // One decoded object into its tag, looked up in `table` (currentIoaTable,
    // read once per ASDU). `receivedMs` is `received` in ms since the epoch:
    // the time of an object without a time tag. Inline, as the decoding loops
    // call it once per object.
    // Returns the tag, nullptr when none has the object's address.
    __attribute__((always_inline)) TagConfig* storeObject(const IoaTable& table, const IEC104InformationObject& obj,
                                                          int64_t receivedMs, WallTime received) {
        TagConfig* tag = table.find(obj.ioa);
        if (tag == nullptr) {
            tagNotFound(received);
            return nullptr;
        }
        const int64_t ms =
            obj.time ? std::chrono::duration_cast<std::chrono::milliseconds>(obj.time->time_since_epoch()).count()
                     : receivedMs;
        // One update, read as one.
        tag->storeUpdate(obj.value, obj.cot, ms, obj.quality);
        return tag;
    }
    // An object whose IOA no tag of the connection has.
    void tagNotFound(WallTime received);
    // The values of a received I-frame reach the tags before any of the
    // frame's log lines is formatted or queued (the host sees them sooner);
    // the lines keep their text, time stamp and order. storeValuesAhead
    // decodes and stores while holding back the lines the decoding would
    // log; logHeldLines logs them where the parse used to, or parses a
    // rejected ASDU again so that it logs its line there.
    // true for a well-formed I-frame (its values are then stored).
    bool storeValuesAhead(const uint8_t* frame, std::size_t size, WallTime received);
    // The frame dump and the sequence line of a received I-frame, queued together.
    void logIFrameLines(const uint8_t* frame, std::size_t size, WallTime received);
    void logHeldLines(const uint8_t* asdu, std::size_t length, WallTime received);
    // In parseASDU: true (and noted) when a rejection's line is to be held back.
    bool holdRejection() {
        if (!heldLines.holding) return false;
        heldLines.rejected = true;
        return true;
    }
    // A link that had reached data transfer is lost: its record in the event
    // stream, and NT on every tag of the connection.
    void markTagsNotTopical();
    // NT on every tag of the connection (also when data transfer stops for standby).
    void setTagsNotTopical();
    // A link record (IEC104_LINK_*) into the event stream, when it is open.
    void publishLinkEvent(uint8_t code, WallTime when);

    // TLS transport, used when the connection's configuration has <Tls>
    // (ClientHandlerTls.cpp). Every other part sees the same byte stream.
    enum class TlsStep { Pending, Done, Failed };
    // Loads the configured files for this attempt; false after the ERROR line.
    bool prepareTls();
    // Starts or continues the handshake on the connected socket; Failed after
    // the ERROR line (OpenSSL's reason, or the time limit).
    TlsStep tlsHandshakeStep(SteadyTime now);
    // recv's contract over TLS: octets, 0 at the peer's close, -1 with errno.
    ssize_t tlsReceive(uint8_t* data, std::size_t size);
    // sendNow over TLS: the whole APDU(s) sent or held by the session, or
    // the connection is closed. Never waits.
    bool tlsSend(const uint8_t* data, std::size_t length);
    // On POLLOUT: sends what the session holds; true once nothing is held.
    bool tlsFlush();
    // In the timer pass: octets held for TLS_SEND_LIMIT close the connection
    // like a failed plain send.
    void checkTlsHeldOutput(SteadyTime now);
    void tlsSendFailed(std::size_t length, const char* why);
    static constexpr std::chrono::milliseconds TLS_SEND_LIMIT{500};
    // Octets inside the session that poll cannot see.
    bool tlsBuffered() const;
    // Ends the session (close_notify when it was established).
    void closeTls();
    // Once the first application data after a handshake has been read (and
    // with it what the outstation sent after its handshake, such as session
    // tickets), the stack pages the handshake's calls touched are given
    // back, and the heap trimmed when this ends a burst of handshakes
    // (TlsHeapTrim); called from the connection loop's own frame.
    void releaseHandshakeStack();
    // The WARN line for a private key others may read, once per thread start.
    void warnTlsKeyPermissions();
    // Control direction (ClientHandlerCommands.cpp), all inert unless the
    // configuration has command tags, <ClockSync> or <CounterInterrogation>.
    bool controlEnabled() const;
    // The command tags' frames are queued through queueASDU.
    void attachCommands();
    // A received ASDU that answers one of our commands, clock synchronisation
    // or counter interrogation; true when it was handled here.
    bool routeControlReply(const uint8_t* asdu, std::size_t length, WallTime received, SteadyTime now);
    void onDataTransferStarted(SteadyTime now);
    // Pending commands are cancelled and command frames still queued are
    // dropped: a command is sent on the link it was asked for, or never.
    void onDataTransferEnded();
    void processControlTimers(SteadyTime now);
    SteadyTime nextControlDeadline() const;
    void sendClockSync();
    void sendCounterInterrogation();
    // A clock synchronisation or time-tagged command about to leave gets the
    // time of this moment, not of the moment it was queued.
    // It is written in the connection's time base, as when it was queued.
    void stampTimeTag(IEC104Frame& frame) const;
    // Hot standby (ClientHandlerStandby.cpp): follows the switch on an established connection
    // (STOPDT act on entering standby, STARTDT act on leaving it).
    void watchStandby();
    void unwatchStandby();
    void followStandby(SteadyTime now);
    // Stopped for the driver's standby, or as a path of a redundancy group that is not the active one.
    bool wantedStandby() const;
    // A path of a redundancy group: its connection has ended (once per established connection).
    void reportPathDown();
    void wake();

    MasterInfo info;
    std::vector<uint8_t> rxBuffer;
    ConnectionThread workerThread;
    std::atomic<bool> running{false};
    int32_t sock = -1;
    int32_t connState = 0;
    bool startDtConfirmed = false;
    bool startDtSent = false;
    uint16_t sendSeq = 0;
    uint16_t recvSeq = 0;
    SteadyTime t1Start{};
    SteadyTime t2Start{};
    SteadyTime lastRxTime{};
    SteadyTime lastGiTime{};
    std::mutex txMutex;
    FrameQueue txQueue;
    bool ackPending = false;
    bool uFramePending = false;
    bool iFramePending = false;

    // Receive buffers: what rxBuffer held, then one recv; APDUs are handled
    // where they arrived. Reads go into the small buffer, part of this
    // object, until one fills it; then into 16 KiB of pages of their own
    // while data flows, which go back to the kernel at the first read after
    // RX_LARGE_IDLE without a read the small buffer could not have taken.
    // The connection thread allocates nothing from the heap for them.
    static constexpr std::size_t RX_SMALL_SIZE = 512;
    std::array<uint8_t, ApciCodec::MAX_CUT_APDU_SIZE + RX_SMALL_SIZE> rxSmall;
    PageBuffer rxLarge;
    SteadyTime rxLastLargeRead{};
    // Send times of the oldest unacknowledged I-frame and of the pending act
    // frame: t1 runs from these, and later sends do not move them.
    SteadyTime iFrameSentAt{};
    SteadyTime uFrameSentAt{};
    // Received I-frames not yet acknowledged by an S-frame.
    uint16_t unackedRxCount = 0;
    // S-frames sent by sendAcksAhead whose place in the handling is still to come.
    uint16_t acksSentAhead = 0;
    // The received chunk of one APDU whose S-frame is still to be sent
    // ahead: it goes out once that APDU's values are stored (handleApdu).
    const uint8_t* acksAheadFrom = nullptr;
    std::size_t acksAheadSize = 0;
    bool acksAheadClosed = false;  // sending them closed the connection
    // This connection's own copy of its tag table's IOA index (dispatch).
    IoaTable ioaTable;
    // The frames that handling one received chunk sends (an S-frame per 8
    // I-frames, TESTFR con), collected in order and sent with one call when
    // the chunk is done, before any U-format frame is handled, and before the
    // socket is closed.
    bool collectingTx = false;
    // The connection closed while a chunk was handled: NT is marked at its end.
    bool notTopicalOwed = false;
    std::size_t txPendingLength = 0;
    std::array<uint8_t, 240> txPending;
    // The lines held back while a frame's values were stored ahead.
    struct HeldLines {
        bool holding = false;
        bool stored = false;    // the frame's values have been stored
        bool rejected = false;  // its ASDU was rejected (nothing stored)
        uint16_t tagsNotFound = 0;
    } heldLines;
    // eventfd in the poll set: stop() wakes the connection thread at once.
    // Created by start(), or by the connection thread when that failed.
    std::atomic<int> wakeFd{-1};
    // N(S) of our oldest I-frame not yet acknowledged (16-bit counter like
    // sendSeq): sendSeq - ackSeq frames are outstanding, at most k.
    uint16_t ackSeq = 0;
    // Send time of each outstanding I-frame, by its counter modulo 16; t1
    // runs from the oldest.
    std::array<SteadyTime, 16> iFrameSentTimes{};
    // The link parameters the connection runs with: 12, 8, no connect
    // time-out, 15, 10 and 20 s unless the file applies its own.
    uint16_t windowK = ApciCodec::SEND_WINDOW_K;
    uint16_t windowW = 8;
    std::chrono::seconds t0Timeout{0};
    std::chrono::seconds t1Timeout{15};
    std::chrono::seconds t2Timeout{10};
    std::chrono::seconds t3Timeout{20};
    // The send times of outstanding I-frames: iFrameSentTimes, or a larger
    // table for a k above 16 (power of two, indexed by the counter & mask).
    std::unique_ptr<SteadyTime[]> wideSentTimes;
    SteadyTime* sentTimes = iFrameSentTimes.data();
    uint16_t sentTimesMask = 0x0F;
    // <Host>: the addresses of the present attempt, the next one to try, the
    // reasons the tried ones failed, and the end of T0 for the one connecting.
    std::vector<Endpoint::Address> addresses;
    std::size_t nextAddress = 0;
    std::string attemptFailures;
    SteadyTime connectDeadline{};
    // Group interrogations: when each was last sent (by group - 1).
    std::array<SteadyTime, 16> lastGroupAt{};
    // Our U-format acts awaiting confirmation (bit per act) and their send times.
    uint8_t actsPending = 0;
    std::array<SteadyTime, 3> actSentAt{};
    LineRateLimit resourceErrorLines;
    // The reconnect wait; stop() ends it early.
    std::mutex waitMutex;
    std::condition_variable waitCv;
    // "Wrong Common Address" lines: one per 10 s, with the count held back.
    LineRateLimit wrongCommonAddressLines;
    // TLS: the settings loaded for the present attempt, the session on the
    // socket, and the handshake's state and time limit.
    std::shared_ptr<const TlsContext> tlsContext;  // shared with connections of the same files
    std::string tlsPeerIdentity;                   // what the outstation's certificate must carry
    std::unique_ptr<TlsSession> tlsSession;
    bool tlsHandshaking = false;
    bool tlsWantWrite = false;
    bool tlsStackReleaseDue = false;  // a handshake is done, no application data read since
    // The session holds octets the socket did not take, since tlsHeldSince.
    bool tlsHeldOutput = false;
    SteadyTime tlsHeldSince{};
    SteadyTime tlsHandshakeDeadline{};
    // Control direction: the last clock synchronisation and counter
    // interrogation sent; txQueue is being drained (its lock is held).
    SteadyTime lastClockSyncAt{};
    SteadyTime lastCounterInterrogationAt{};
    // Replies owed to the clock synchronisations and counter interrogations
    // sent in this data transfer: a confirmation beyond them answers nothing.
    uint8_t clockSyncConsOwed = 0;
    uint8_t counterConsOwed = 0;
    uint8_t counterTermsOwed = 0;
    bool drainingTx = false;
    // Hot standby: the state this connection follows now (connection thread only), and its
    // registration with the switch, which wakes the thread on a change.
    bool standbyInForce = false;
    uint64_t standbyWatch = 0;
    // A path of a redundancy group: the group was told this connection is established; the
    // command tags are attached to this path (it had data transfer).
    bool pathUpReported = false;
    bool commandsAttached = false;
};
