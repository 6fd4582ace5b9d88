#include "iec104/ClientHandler.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "iec104/TlsContext.h"
#include "iec104/TlsSession.h"
#include "iec104/CommandTracker.h"
#include "iec104/ConnectionStatus.h"
#include "tags/TagManager.h"

ClientHandler::ClientHandler(MasterInfo masterInfo) : info(std::move(masterInfo)) {
    if (!info.status)
        info.status = std::make_shared<ConnectionStatus>(info.name, info.ipAddress, info.port, 0, info.slaveAddress);
    // Built now, so the receive path allocates nothing unless the table changes later.
    if (info.tagManager) info.tagManager->fillIoaTable(ioaTable);
    attachCommands();
}

ClientHandler::~ClientHandler() { stop(); }

bool ClientHandler::isRunning() const { return running.load(); }

void ClientHandler::stop() {
    running.store(false, std::memory_order_release);
    {
        // Taking the lock orders the store before a waiter's predicate check,
        // so the reconnect wait cannot miss this notification.
        std::lock_guard<std::mutex> lock(waitMutex);
    }
    waitCv.notify_all();
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
    if (workerThread.joinable()) workerThread.join();
    disconnectSocket();
    if (info.commands) info.commands->detach();
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
}

void ClientHandler::disconnectSocket() {
    // Frames answered before the close still go out, as they would have one by one.
    flushPendingTx();
    if (tlsSession || tlsHandshaking) closeTls();
    if (sock >= 0) close(sock);
    sock = -1;
    // While txQueue is drained its lock is held; the loop calls this again
    // once the lock is released.
    if (!drainingTx && controlEnabled()) onDataTransferEnded();
}
