// A received I-frame's values go into the tags before its log lines are
// formatted and queued: the host sees a value as soon as its frame has been
// read, and the lines, with their texts and their time stamp (the frame's
// arrival), follow in the order they always had.
#include "iec104/ApciCodec.h"
#include "iec104/AsduTables.h"
#include "tags/TagManager.h"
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

void ClientHandler::warmTags(const uint8_t* data, std::size_t size) {
    // A hint only: the tags the chunk's objects will be stored into are
    // fetched into the cache together, so the misses overlap instead of
    // costing one round trip to memory each in the object loop (the tags of
    // a large table are rarely cached when a window's frames arrive).
    // Whatever this pass skips or gets wrong, the handling decides alone.
    TagManager* manager = info.tagManager.get();
    if (!manager || ioaTable.version() != manager->version()) return;
    constexpr unsigned MAX_OBJECTS = 512;  // a window or two of full frames: they stay cached until stored
    unsigned warmed = 0;
    std::size_t pos = 0;
    while (size - pos >= ApciCodec::APDU_HEADER_SIZE && warmed < MAX_OBJECTS) {
        const uint8_t* frame = data + pos;
        if (frame[0] != ApciCodec::START_OCTET) return;
        const std::size_t n = static_cast<std::size_t>(frame[1]) + 2;
        if (size - pos < n) return;
        pos += n;
        // Type, variable structure qualifier, two octets cause, two octets common address.
        constexpr std::size_t OBJECTS_AT = ApciCodec::APDU_HEADER_SIZE + 6;
        if (n < OBJECTS_AT + 3 || ApciCodec::classify(frame[2]) != ApciCodec::FrameFormat::I) continue;
        const uint8_t typeId = frame[ApciCodec::APDU_HEADER_SIZE];
        if (!carriesProcessData(typeId)) continue;
        const ElementLayout layout = elementLayout(typeId);
        if (!layout.known) continue;
        const uint8_t vsq = frame[ApciCodec::APDU_HEADER_SIZE + 1];
        const bool sq = (vsq & 0x80) != 0;
        const unsigned count = vsq & 0x7F;
        const std::size_t step = (sq ? 0 : 3) + layout.elementOctets + (layout.timeTag ? 7 : 0);
        const uint8_t* o = frame + OBJECTS_AT;
        const uint32_t first = uint32_t(o[0]) | uint32_t(o[1]) << 8 | uint32_t(o[2]) << 16;
        for (unsigned i = 0; i < count && warmed < MAX_OBJECTS; ++i, ++warmed) {
            // A sequence has one address for consecutive objects.
            uint32_t ioa = first + i;
            if (!sq) {
                const uint8_t* p = o + i * step;
                if (p + 3 > frame + n) break;
                ioa = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            }
            if (const TagConfig* tag = ioaTable.find(ioa)) tag->prefetchForUpdate();
        }
    }
}
