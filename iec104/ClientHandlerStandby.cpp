// Hot standby of a connection: established and supervised, but stopped while the driver is in
// standby; data transfer and the interrogation follow as soon as it is made active.
#include <unistd.h>

#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "iec104/RedundancyGroup.h"
#include "iec104/StandbySwitch.h"
#include "log/Logger.h"

void ClientHandler::watchStandby() {
    if (info.standby && standbyWatch == 0) standbyWatch = info.standby->watch([this] { wake(); });
    if (info.group) info.group->watch(info.path, [this] { wake(); });
}

void ClientHandler::unwatchStandby() {
    if (info.standby && standbyWatch != 0) info.standby->unwatch(standbyWatch);
    standbyWatch = 0;
    if (info.group) info.group->unwatch(info.path);
}

bool ClientHandler::wantedStandby() const {
    return (info.standby && info.standby->standby()) || (info.group && !info.group->mayStart(info.path));
}

void ClientHandler::reportPathDown() {
    if (!info.group || !pathUpReported) return;
    pathUpReported = false;
    // While the driver stops no other path is started.
    if (!running.load()) return;
    if (!info.group->pathDown(info.path, startDtConfirmed)) return;
    if (collectingTx)
        notTopicalOwed = true;
    else
        markTagsNotTopical();
}

void ClientHandler::wake() {
    const int fd = wakeFd.load();
    if (fd < 0) return;  // the loop then sees the change within its poll period
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void ClientHandler::followStandby(SteadyTime now) {
    const bool wanted = wantedStandby();
    if (wanted == standbyInForce) return;
    standbyInForce = wanted;
    const char* name = info.name.c_str();
    if (wanted) {
        Logger::log(Logger::INFO, "[%s] Standby: stopping data transfer", name);
        // A STARTDT act still unconfirmed is overtaken by the STOPDT act; its
        // confirmation is then ignored.
        if (startDtSent) sendActFrame(ApciCodec::STOPDT_ACT, now);
        startDtSent = false;
    } else {
        Logger::log(Logger::INFO, "[%s] Active: starting data transfer", name);
        sendActFrame(ApciCodec::STARTDT_ACT, now);
        startDtSent = true;
    }
}
