// A received I-frame's values go into the tags before its log lines are
// formatted and queued: the host sees a value as soon as its frame has been
// read, and the lines, with their texts and their time stamp (the frame's
// arrival), follow in the order they always had.
#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"

bool ClientHandler::storeValuesAhead(const uint8_t* frame, std::size_t size, WallTime received) {
    heldLines = HeldLines{};
    // Only a well-formed I-frame reaches the parse; anything else is handled
    // as before, line by line.
    if (size < ApciCodec::APDU_HEADER_SIZE || frame[0] != ApciCodec::START_OCTET ||
        size != static_cast<std::size_t>(frame[1]) + 2 || ApciCodec::classify(frame[2]) != ApciCodec::FrameFormat::I)
        return false;
    heldLines.holding = true;
    parseASDU(frame + ApciCodec::APDU_HEADER_SIZE, size - ApciCodec::APDU_HEADER_SIZE, received);
    heldLines.holding = false;
    heldLines.stored = !heldLines.rejected;
    return true;
}

void ClientHandler::logHeldLines(const uint8_t* asdu, std::size_t length, WallTime received) {
    if (!heldLines.stored) {
        // Rejected (nothing was stored) or never parsed: the parse logs its own line now.
        parseASDU(asdu, length, received);
        return;
    }
    for (uint16_t i = 0; i < heldLines.tagsNotFound; ++i) Logger::logAt(Logger::DEBUG, received, "Tag Not Found");
    heldLines = HeldLines{};
}
