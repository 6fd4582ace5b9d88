// Decoded objects into this connection's tags, and the diagnostic tag dump.
#include <cstdio>
#include <ctime>

#include "iec104/ClientHandler.h"
#include "iec104/EventStream.h"
#include "log/Logger.h"
#include "tags/TagManager.h"

namespace {

constexpr uint8_t QUALITY_NT = 0x40;  // not topical (IEC 60870-5-101, 7.2.6.3)

int64_t toEpochMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ClientHandler::dispatchToTagManager(const IEC104InformationObject& obj) {
    dispatchToTagManager(obj, std::chrono::system_clock::now());
}

void ClientHandler::dispatchToTagManager(const IEC104InformationObject& obj, WallTime received) {
    const IoaTable* table = currentIoaTable();
    if (table) storeObject(*table, obj, toEpochMs(received), received);
}

const IoaTable* ClientHandler::currentIoaTable() {
    TagManager* manager = info.tagManager.get();
    if (!manager) return nullptr;
    // Looked up in this connection's copy of the IOA index: no lock and no
    // reference count per object. The copy is renewed whenever the manager's
    // index has changed, so it finds what getTagByIOA would, and it keeps
    // every tag it lists alive.
    if (ioaTable.version() != manager->version()) manager->fillIoaTable(ioaTable);
    return &ioaTable;
}

void ClientHandler::tagNotFound(WallTime received) {
    // While values are stored ahead of the frame's lines, the line waits for its place.
    if (heldLines.holding)
        ++heldLines.tagsNotFound;
    else
        Logger::logAt(Logger::DEBUG, received, "Tag Not Found");
}

void ClientHandler::markTagsNotTopical() {
    // The stream's record of the loss comes at the moment the tags get NT.
    publishLinkEvent(IEC104_LINK_LOST, std::chrono::system_clock::now());
    setTagsNotTopical();
}

void ClientHandler::setTagsNotTopical() {
    const IoaTable* table = currentIoaTable();
    if (!table) return;
    // Value, time and cause stay; the next object stored replaces the quality.
    table->forEachTag([](TagConfig* tag) { tag->addQuality(QUALITY_NT); });
}

void ClientHandler::publishLinkEvent(uint8_t code, WallTime when) {
    if (!g_eventStream.isOpen()) return;
    IEC104Event e{};
    e.kind = IEC104_EVENT_LINK;
    e.code = code;
    e.host_index = -1;
    e.connection = info.connectionIndex;
    // The lost link's tags carry NT from this record on.
    e.quality = code == IEC104_LINK_LOST ? QUALITY_NT : 0;
    e.arrival_ms = toEpochMs(when);
    g_eventStream.publish(&e, 1);
}

void ClientHandler::dumpAllTags() const {
    if (!info.tagManager) return;
    const std::vector<TagSnapshot> tags = info.tagManager->snapshot();
    Logger::log(Logger::INFO, "[%s] Tag Snapshot for (%zu tags) ----", info.name.c_str(), tags.size());
    for (const TagSnapshot& tag : tags) {
        const int64_t ms = toEpochMs(tag.timestamp);
        const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
        std::tm local{};
        localtime_r(&seconds, &local);
        char calendar[64];
        if (std::strftime(calendar, sizeof calendar, "%d %m %Y %H:%M:%S", &local) == 0) calendar[0] = '\0';
        char timeText[80];
        std::snprintf(timeText, sizeof timeText, "%s:%03d", calendar, static_cast<int>(ms % 1000));
        Logger::log(Logger::INFO, "[%s] Tag=%-10s IOA=%-4u Flag=%-2u Val=%-4f COT=%-2u Time=%s", info.name.c_str(),
                    tag.name.c_str(), static_cast<unsigned>(tag.ioa), static_cast<unsigned>(tag.quality), tag.value,
                    static_cast<unsigned>(tag.cot), timeText);
    }
}
