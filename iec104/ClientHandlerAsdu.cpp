// Data unit identifier of a received ASDU: which ASDUs are processed at all.
#include "iec104/AsduTables.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"

namespace {

constexpr std::size_t DUI_OCTETS = 6;  // type, VSQ, two cause octets, two common-address octets
constexpr uint16_t GLOBAL_COMMON_ADDRESS = 65535;

}  // namespace

void ClientHandler::parseASDU(const uint8_t* asdu, std::size_t length) {
    parseASDU(asdu, length, std::chrono::system_clock::now());
}

void ClientHandler::parseASDU(const uint8_t* asdu, std::size_t length, WallTime received) {
    if (length < DUI_OCTETS) return;

    const uint8_t typeId = asdu[0];
    const uint8_t count = asdu[1] & 0x7F;
    const bool sq = (asdu[1] & 0x80) != 0;
    const uint8_t cause = asdu[2] & 0x3F;
    const bool negative = (asdu[2] & 0x40) != 0;  // bit 7 (test) is ignored; octet 4 is the originator
    const uint16_t commonAddress = static_cast<uint16_t>(asdu[4] | asdu[5] << 8);

    // While the frame's values are stored ahead of its log lines, a rejected
    // ASDU stores nothing and logs nothing: it is parsed again in its place
    // among the frame's lines, and its line is logged there.
    if (!CheckASDUType(typeId)) {
        if (!holdRejection()) Logger::logAt(Logger::ERROR, received, "Unsupported Type ID: %d", typeId);
        return;
    }
    if (negative) {
        if (!holdRejection())
            Logger::logAt(Logger::ERROR, received, "P/N bit set ( negative confirmation ) for Type ID: %d", typeId);
        return;
    }
    if (!CheckASDUCOT(cause, typeId)) {
        if (!holdRejection()) Logger::logAt(Logger::ERROR, received, "Wrong COT : %d for Type ID: %d", cause, typeId);
        return;
    }
    // Objects of another station (e.g. behind a gateway on the same
    // connection) must not land in this station's tags. A configured global
    // address accepts every station. A misconfigured station sends every
    // ASDU with the other address: one line per 10 s names the connection
    // and counts the ones held back.
    if (info.slaveAddress != GLOBAL_COMMON_ADDRESS && commonAddress != info.slaveAddress) {
        // The rate limit counts on the pass that logs, not on the one that holds lines back.
        if (holdRejection()) return;
        uint32_t suppressed = 0;
        if (!wrongCommonAddressLines.allow(received, suppressed)) return;
        if (suppressed == 0)
            Logger::logAt(Logger::ERROR, received, "[%s] Wrong Common Address : %d (expected %d) for Type ID: %d",
                          info.name.c_str(), commonAddress, info.slaveAddress, typeId);
        else
            Logger::logAt(Logger::ERROR, received,
                          "[%s] Wrong Common Address : %d (expected %d) for Type ID: %d (%u more since the last such "
                          "line)",
                          info.name.c_str(), commonAddress, info.slaveAddress, typeId, suppressed);
        return;
    }
    decodeInformationObjects(typeId, cause, asdu + DUI_OCTETS, length - DUI_OCTETS, count, sq, received);
}

bool ClientHandler::CheckASDUType(uint8_t typeId) { return isSupportedTypeId(typeId); }

bool ClientHandler::CheckASDUCOT(uint8_t cot, uint8_t typeId) {
    if (isCauseAllowed(cot, typeId)) return true;
    // <InterrogationTimeTags>accept</InterrogationTimeTags>: some outstations
    // answer an interrogation with the time-tagged types, which the cause
    // table does not allow; their objects are then taken as the answer.
    return info.settings.acceptInterrogationTimeTags && typeId >= 30 && typeId <= 40 && cot >= 20 && cot <= 36;
}
