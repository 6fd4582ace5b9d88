// One ASDU (everything after the APCI of an I-frame) through parseASDU: the
// header checks, object decoding and dispatch into a tag table. Each input
// goes to a connection whose common address is 1 (most inputs stop at the
// address check) and to one configured with the global address 65535, which
// decodes whatever passes the type, P/N and cause checks.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "iec104/ClientHandler.h"
#include "support/ClientHandlerTestAccess.h"

namespace {

using A = ClientHandlerTestAccess;

std::unique_ptr<ClientHandler> makeHandler(uint16_t commonAddress, std::shared_ptr<TagManager> tags) {
    MasterInfo info;
    info.name = "FUZZ";
    info.ipAddress = "127.0.0.1";
    info.port = 2404;
    info.tagManager = std::move(tags);
    info.giInterval = 60;
    info.slaveAddress = commonAddress;
    return std::make_unique<ClientHandler>(std::move(info));
}

ClientHandler* g_station;
ClientHandler* g_global;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    Logger::setLevel(Logger::DEBUG);
    std::shared_ptr<TagManager> tags = fuzz::makeTags();
    // Owned for the life of the process; libFuzzer never returns from its loop.
    g_station = makeHandler(1, tags).release();
    g_global = makeHandler(65535, tags).release();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    A::parseASDU(*g_station, data, size);
    A::parseASDU(*g_global, data, size);
    fuzz::drainLog();
    return 0;
}
