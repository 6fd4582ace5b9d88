#include "iec104/ClientHandler.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "iec104/TlsContext.h"
#include "iec104/TlsSession.h"
#include "iec104/CommandTracker.h"
#include "iec104/ConnectionStatus.h"
#include "tags/TagManager.h"

namespace {

// The frames a connection queues by itself at most at one time: the
// interrogation, and the clock synchronisation and counter interrogation
// when they are configured.
std::size_t ownFrames(const MasterInfo& info) {
    return 1 + (info.control.clockSync ? 1 : 0) + (info.control.counterInterrogation ? 1 : 0) +
           info.settings.groupInterrogations.size();
}

}  // namespace

ClientHandler::ClientHandler(MasterInfo masterInfo) : info(std::move(masterInfo)), txQueue(ownFrames(info)) {
    if (!info.status)
        info.status = std::make_shared<ConnectionStatus>(info.name, info.ipAddress, info.port, 0, info.slaveAddress);
    // Built now, so the receive path allocates nothing unless the table changes later.
    if (info.tagManager) info.tagManager->fillIoaTable(ioaTable);
    // The paths of a group share the command tags: the path in data transfer takes them.
    if (!info.group) attachCommands();
    if (info.settings.applyWindow) {
        windowK = info.k;
        windowW = info.w;
        if (windowK > iFrameSentTimes.size()) {
            uint16_t size = 32;
            while (size < windowK) size = static_cast<uint16_t>(size * 2);
            wideSentTimes.reset(new SteadyTime[size]);
            sentTimes = wideSentTimes.get();
            sentTimesMask = static_cast<uint16_t>(size - 1);
        }
    }
    if (info.settings.applyTimers) {
        t0Timeout = std::chrono::seconds(info.t0);
        t1Timeout = std::chrono::seconds(info.t1);
        t2Timeout = std::chrono::seconds(info.t2);
        t3Timeout = std::chrono::seconds(info.t3);
    }
    // Room for the one incomplete APDU a receive may leave, taken here so
    // that the connection thread never reallocates it.
    rxBuffer.reserve(ApciCodec::MAX_CUT_APDU_SIZE);
}

ClientHandler::~ClientHandler() { stop(); }

bool ClientHandler::isRunning() const { return running.load(); }

void ClientHandler::stop() {
    unwatchStandby();
    // Sequentially consistent, as the thread's store of an eventfd it
    // creates itself: either it sees the stop, or this sees the descriptor.
    running.store(false);
    {
        // Taking the lock orders the store before a waiter's predicate check,
        // so the reconnect wait cannot miss this notification.
        std::lock_guard<std::mutex> lock(waitMutex);
    }
    waitCv.notify_all();
    const int wake = wakeFd.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake, &one, sizeof one);
        (void)ignored;
    }
    if (workerThread.joinable()) workerThread.join();
    disconnectSocket();
    if (info.commands) info.commands->detach();
    const int fd = wakeFd.exchange(-1);
    if (fd >= 0) close(fd);
}

void ClientHandler::disconnectSocket() {
    // Frames answered before the close still go out, as they would have one by one.
    flushPendingTx();
    if (tlsSession || tlsHandshaking) closeTls();
    if (sock >= 0) {
        close(sock);
        // Every close of a link in data transfer (peer close or reset, t1, a
        // failed send, a protocol error) leaves the tags' values unrefreshed
        // until the next interrogation: the host must see them as not
        // topical. A stop of the driver is not a link loss. A close while a
        // received chunk is handled (its acknowledgement failed) marks them
        // once the chunk is done: the chunk's frames read before the close
        // are still stored, and must not clear the mark.
        if (startDtConfirmed && running.load() && !info.group) {
            if (collectingTx)
                notTopicalOwed = true;
            else
                markTagsNotTopical();
        }
    }
    sock = -1;
    // While txQueue is drained its lock is held; the loop calls this again
    // once the lock is released.
    if (!drainingTx && controlEnabled()) onDataTransferEnded();
    if (!drainingTx) reportPathDown();
}
