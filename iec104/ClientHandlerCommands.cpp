// Control direction of a connection: the command tags' frames through the
// send queue, their replies to the command life, clock synchronisation and
// counter interrogation. Nothing here runs unless the configuration asks.
#include <algorithm>

#include "iec104/ClientHandler.h"
#include "iec104/CommandAsdu.h"
#include "iec104/CommandTracker.h"
#include "iec104/Cp56TimeBase.h"
#include "log/Logger.h"

namespace {

// With this address configured, routeControlReply takes replies from every station instead of
// comparing the common address.
constexpr uint16_t GLOBAL_COMMON_ADDRESS = 65535;

// Selects what onDataTransferEnded drops from the send queue: commands, clock synchronisations and
// counter interrogations. Other types stay queued, and an empty frame has no type octet to read,
// so it never matches.
bool isCommandFrame(const IEC104Frame& frame) {
    if (frame.size() == 0) return false;
    const uint8_t typeId = frame.data()[0];
    return CommandAsdu::family(typeId) != CommandAsdu::Family::None || typeId == CommandAsdu::C_CS_NA_1 ||
           typeId == CommandAsdu::C_CI_NA_1;
}

// The range test relies on the refusal causes being consecutive; in the standard they are 44 to
// 47.
bool isRefusal(uint8_t cause) {
    return cause >= CommandAsdu::COT_UNKNOWN_TYPE && cause <= CommandAsdu::COT_UNKNOWN_IOA;
}

// One more reply owed; 255 unanswered stay 255.
void owe(uint8_t& owed) {
    if (owed < UINT8_MAX) ++owed;
}

// Takes one owed reply; false when none was owed.
bool take(uint8_t& owed) {
    if (owed == 0) return false;
    --owed;
    return true;
}

}  // namespace

bool ClientHandler::controlEnabled() const {
    return info.commands || info.control.clockSync || info.control.counterInterrogation;
}

void ClientHandler::attachCommands() {
    if (!info.commands) return;
    info.commands->setEventConnection(info.connectionIndex);
    info.commands->setTimeBase(info.settings.timeBase);
    info.commands->attach(
        [this](const uint8_t* asdu, std::size_t length) {
            queueASDU(IEC104Frame(asdu, length));
        },
        [this](uint8_t typeId, uint32_t ioa) {
            // One pending command per type and address: a match is that command's frame.
            std::lock_guard<std::mutex> lock(txMutex);
            return txQueue.removeIf([typeId, ioa](const IEC104Frame& frame) {
                       const uint8_t* a = frame.data();
                       return frame.fits() && frame.size() >= 9 && a[0] == typeId &&
                              static_cast<uint32_t>(a[6] | a[7] << 8 | a[8] << 16) == ioa;
                   }) > 0;
        });
}

bool ClientHandler::routeControlReply(const uint8_t* asdu, std::size_t length, WallTime received, SteadyTime now) {
    if (length < 6 || !controlEnabled()) return false;
    const uint8_t typeId = asdu[0];
    const bool command = CommandAsdu::family(typeId) != CommandAsdu::Family::None;
    const bool clockSync = typeId == CommandAsdu::C_CS_NA_1 && info.control.clockSync;
    const bool counters = typeId == CommandAsdu::C_CI_NA_1 && info.control.counterInterrogation;
    if (!(command && info.commands) && !clockSync && !counters) return false;
    // Another station's reply is not ours: the header check reports it.
    const uint16_t commonAddress = static_cast<uint16_t>(asdu[4] | asdu[5] << 8);
    if (info.slaveAddress != GLOBAL_COMMON_ADDRESS && commonAddress != info.slaveAddress) return false;

    const uint8_t cause = asdu[2] & 0x3F;
    const bool negative = (asdu[2] & 0x40) != 0;
    const char* name = info.name.c_str();
    if (command) {
        info.commands->onReply(asdu, length, now, received);
        return true;
    }
    const char* what = clockSync ? "Clock synchronisation" : "Counter interrogation";
    const bool confirmation = cause == CommandAsdu::COT_ACTIVATION_CON || isRefusal(cause);
    const bool termination = counters && cause == CommandAsdu::COT_ACTIVATION_TERM;
    // A spontaneous clock of the outstation and the like: the usual path.
    if (!confirmation && !termination) return false;
    // Sent with the test bit clear: a reply with it set is not an answer to ours.
    const bool test = (asdu[2] & 0x80) != 0;
    uint8_t& owed = termination ? counterTermsOwed : clockSync ? clockSyncConsOwed : counterConsOwed;
    if (test || !take(owed)) {
        Logger::logAt(Logger::WARN, received, "[%s] Unexpected %s reply: cause %d%s%s, %s, dropped", name,
                      clockSync ? "clock synchronisation" : "counter interrogation", cause,
                      negative ? " negative" : "", test ? " test" : "",
                      test ? "not an answer to one sent" : "none pending");
        return true;
    }
    if (termination) {
        Logger::logAt(Logger::INFO, received, "[%s] %s terminated", name, what);
    } else if (cause == CommandAsdu::COT_ACTIVATION_CON && !negative) {
        Logger::logAt(Logger::INFO, received, "[%s] %s confirmed", name, what);
        if (counters) owe(counterTermsOwed);
    } else {
        Logger::logAt(Logger::WARN, received, "[%s] %s refused (cause %d%s)", name, what, cause,
                      negative ? ", negative" : "");
    }
    return true;
}

void ClientHandler::onDataTransferStarted(SteadyTime now) {
    if (info.group && info.commands) {
        attachCommands();
        commandsAttached = true;
    }
    if (info.commands) info.commands->dataTransferStarted();
    if (info.control.clockSync) {
        sendClockSync();
        lastClockSyncAt = now;
    }
    lastCounterInterrogationAt = now;
}

void ClientHandler::onDataTransferEnded() {
    // A path of a group that never had data transfer holds no command of the tags.
    if (info.group && !commandsAttached) return;
    commandsAttached = false;
    // Only a stop of the driver ends data transfer while it is not running.
    if (info.commands)
        info.commands->dataTransferEnded(std::chrono::system_clock::now(), running.load()
                                                                              ? CommandTracker::End::LinkLoss
                                                                              : CommandTracker::End::DriverStop);
    clockSyncConsOwed = 0;
    counterConsOwed = 0;
    counterTermsOwed = 0;
    std::lock_guard<std::mutex> lock(txMutex);
    txQueue.removeIf(isCommandFrame);
}

void ClientHandler::processControlTimers(SteadyTime now) {
    // Runs even without data transfer; the periodic sends below need a confirmed STARTDT and an
    // open socket.
    if (info.commands) info.commands->processTimers(now, std::chrono::system_clock::now());
    if (!startDtConfirmed || sock < 0) return;
    // An interval of 0 means one synchronisation at each start of data transfer and no repeats.
    if (info.control.clockSync && info.control.clockSyncInterval > 0 &&
        now - lastClockSyncAt >= std::chrono::seconds(info.control.clockSyncInterval)) {
        sendClockSync();
        // Counts from the actual send, not the due time: with a 60 s interval, a send at 65 s
        // makes the next one due at 125 s, so delays never cause a burst.
        lastClockSyncAt = now;
    }
    if (info.control.counterInterrogation &&
        now - lastCounterInterrogationAt >= std::chrono::seconds(info.control.counterInterval)) {
        sendCounterInterrogation();
        lastCounterInterrogationAt = now;
    }
}

// Earliest moment at which processControlTimers has work, or max() if nothing is pending. The
// interval conditions must match those used there, or a send would be woken for too late or for
// nothing.
ClientHandler::SteadyTime ClientHandler::nextControlDeadline() const {
    SteadyTime next = info.commands ? info.commands->nextDeadline() : SteadyTime::max();
    if (!startDtConfirmed) return next;
    if (info.control.clockSync && info.control.clockSyncInterval > 0)
        next = std::min(next, lastClockSyncAt + std::chrono::seconds(info.control.clockSyncInterval));
    if (info.control.counterInterrogation)
        next = std::min(next, lastCounterInterrogationAt + std::chrono::seconds(info.control.counterInterval));
    return next;
}

void ClientHandler::sendClockSync() {
    IEC104Frame frame;
    frame.resize(CommandAsdu::encodeClockSync(info.slaveAddress, std::chrono::system_clock::now(), frame.data(),
                                             info.settings.timeBase));
    Logger::log(Logger::INFO, "[%s] Clock synchronisation sent", info.name.c_str());
    queueASDU(frame);
    owe(clockSyncConsOwed);
}

void ClientHandler::sendCounterInterrogation() {
    IEC104Frame frame;
    frame.resize(CommandAsdu::encodeCounterInterrogation(info.slaveAddress, info.control.counterQualifier,
                                                         frame.data()));
    Logger::log(Logger::INFO, "[%s] Counter interrogation sent (QCC %d)", info.name.c_str(),
                info.control.counterQualifier);
    queueASDU(frame);
    owe(counterConsOwed);
}

void ClientHandler::stampTimeTag(IEC104Frame& frame) const {
    uint8_t* a = frame.data();
    if (!frame.fits() || frame.size() < 9 + 7 || (a[2] & 0x3F) != CommandAsdu::COT_ACTIVATION) return;
    if (a[0] != CommandAsdu::C_CS_NA_1 && !CommandAsdu::hasTimeTag(a[0])) return;
    timePointToCp56Time2a(std::chrono::system_clock::now(), info.settings.timeBase, a + frame.size() - 7);
}
