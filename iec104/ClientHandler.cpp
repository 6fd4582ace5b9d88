#include "iec104/ClientHandler.h"

#include <unistd.h>

#include <utility>

ClientHandler::ClientHandler(MasterInfo masterInfo) : info(std::move(masterInfo)) {}

ClientHandler::~ClientHandler() { stop(); }

bool ClientHandler::isRunning() const { return running.load(); }

void ClientHandler::stop() {
    running.store(false, std::memory_order_release);
    if (workerThread.joinable()) workerThread.join();
    disconnectSocket();
}

void ClientHandler::disconnectSocket() {
    if (sock >= 0) close(sock);
    sock = -1;
}
