/*
 * Holds one connection's tags in a list by position, with two hash indices that map a name or an
 * IOA to that position. Adding a tag checks both keys, builds or adopts the record in the storage,
 * then enters it in the list, the indices and the host index table, all under one exclusive lock.
 * Lookups take the shared lock and hand out copies or pointers that share the storage. Clearing
 * empties the indices but keeps the list.
 */
#include "tags/TagManager.h"

#include <cmath>
#include <functional>
#include <string_view>
#include <mutex>
#include <utility>

#include "log/Logger.h"
#include "tags/TagIndex.h"

namespace {

std::size_t nameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The index takes the low bits: the product's high half mixes every bit of the address in.
std::size_t ioaHash(uint32_t ioa) { return static_cast<std::size_t>((uint64_t{ioa} * 0x9E3779B97F4A7C15ull) >> 32); }

}  // namespace

TagManager::TagManager() : storage(std::make_shared<TagStorage>()) {}

uint32_t TagManager::findName(const std::string& name) const {
    return tagsByName.find(nameHash(name), [&](uint32_t p) { return at(p)->name == name; });
}

uint32_t TagManager::findIoa(unsigned int ioa) const {
    return tagsByIoa.find(ioaHash(ioa), [&](uint32_t p) { return at(p)->ioa == ioa; });
}

// Callers hold the exclusive lock from this check until accept has returned, so no other thread
// can add the same key in between.
bool TagManager::mayAdd(const std::string& name, unsigned int ioa) const {
    Logger::log(Logger::DEBUG, "Adding  tag name : %s & IOA : %d ", name.c_str(), static_cast<int>(ioa));
    // Name before IOA: a tag repeating both is reported as a duplicate name.
    if (findName(name) != PositionIndex::NONE) {
        Logger::log(Logger::ERROR, "Duplicate tag name: %s", name.c_str());
        return false;
    }
    if (findIoa(ioa) != PositionIndex::NONE) {
        Logger::log(Logger::ERROR, "Duplicate IOA: %d", static_cast<int>(ioa));
        return false;
    }
    return true;
}

void TagManager::accept(TagConfig* tag) {
    // Taken before the tag is listed: the count so far is the new tag's position. It is separate
    // from tag->index, the position in the host index table.
    const uint32_t position = static_cast<uint32_t>(count());
    // The first block may grow only while `more` is empty, or positions would shift. With two tags
    // in the block and one in `more`, that one is position 2; a further tag counted into the block
    // would take position 2 from it.
    if (more.empty() && storage->builtFirst(inFirstBlock) == tag) {
        if (inFirstBlock == 0) firstTag = tag;
        ++inFirstBlock;
    } else {
        more.push_back(tag);
    }
    tagsByIoa.insert(ioaHash(tag->ioa), position, [this](uint32_t p) { return ioaHash(at(p)->ioa); });
    changes.fetch_add(1, std::memory_order_release);
    tagsByName.insert(nameHash(tag->name.view()), position, [this](uint32_t p) { return nameHash(at(p)->name.view()); });
    // The manager's mutex is still held here and append may take the host table's lock inside it,
    // so code holding that lock must not call into a manager.
    g_tagIndex.append(tag, storage);
}

bool TagManager::addTag(std::unique_ptr<TagConfig> tag) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (!tag) {
        Logger::log(Logger::ERROR, "Adding Tag Fail for Tag name - %s , no IOA found", "");
        return false;
    }
    if (!mayAdd(tag->name, tag->ioa)) return false;
    accept(storage->adopt(std::move(tag)));
    return true;
}

TagConfig* TagManager::emplaceTag(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass,
                                  bool log, bool store) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (!mayAdd(name, ioa)) return nullptr;
    TagConfig* tag = storage->emplace(name, type, ioa, dataClass, log, store);
    accept(tag);
    return tag;
}

void TagManager::reserve(std::size_t extra, std::size_t nameOctets) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    storage->reserve(extra, nameOctets);
    // Counts the tags now indexed, not all ever added. With 100 indexed and 50 extra, 150 entries
    // at three quarters full need 200 slots, which makes 256.
    tagsByIoa.reserve(tagsByIoa.size() + extra, [this](uint32_t p) { return ioaHash(at(p)->ioa); });
    tagsByName.reserve(tagsByName.size() + extra, [this](uint32_t p) { return nameHash(at(p)->name.view()); });
}

void TagManager::setOwner(TagOwner owner) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    storage->setOwner(std::move(owner));
}

std::shared_ptr<TagConfig> TagManager::getTagByIOA(unsigned int ioa) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    const uint32_t p = findIoa(ioa);
    if (p == PositionIndex::NONE) return {};
    // The pointer shares the whole storage, so the tag stays valid after clear and even after the
    // manager is gone.
    return shared(p);
}

std::optional<std::string> TagManager::findTagByIOA(unsigned int ioa) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    const uint32_t p = findIoa(ioa);
    if (p == PositionIndex::NONE) return std::nullopt;
    return at(p)->name;
}

std::optional<long> TagManager::readTagValue(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    const uint32_t p = findName(name);
    if (p == PositionIndex::NONE) return std::nullopt;
    double value = at(p)->value.load(std::memory_order_relaxed);
    // Converting NaN or a value outside long's range is undefined; such a
    // value has no integer reading.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // -2^63 passes and 2^63 does not; -2.7 reads as -2.
    if (!(value >= -limit && value < limit)) return std::nullopt;
    return static_cast<long>(value);
}

bool TagManager::writeTagValue(const std::string& name, long value) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    const uint32_t p = findName(name);
    if (p == PositionIndex::NONE) return false;
    // Replaces the value alone; quality, cause and timestamp stay. Beyond 2^53 a long may be
    // rounded to the nearest double.
    at(p)->value.store(static_cast<double>(value), std::memory_order_relaxed);
    return true;
}

std::shared_ptr<const TagConfig> TagManager::getTagConfig(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    const uint32_t p = findName(name);
    if (p == PositionIndex::NONE) return {};
    return shared(p);
}

std::vector<std::string> TagManager::listTags() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    std::vector<std::string> names;
    names.reserve(tagsByName.size());
    // Names come in slot order, not in the order the tags were added.
    tagsByName.forEach([&](uint32_t p) { names.push_back(at(p)->name); });
    return names;
}

// The list and the host index table keep the old tags, so getTagByIndex still finds them. A
// cleared name or IOA may be added again and gets a new position.
void TagManager::clear() {
    std::unique_lock<std::shared_mutex> lock(mutex);
    tagsByName.clear();
    tagsByIoa.clear();
    changes.fetch_add(1, std::memory_order_release);
}

void TagManager::fillIoaTable(IoaTable& table) const {
    std::vector<TagConfig*> indexed;
    uint64_t version;
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        // Read under the lock: no change can come between the copy and its version.
        version = changes.load(std::memory_order_relaxed);
        indexed.reserve(tagsByIoa.size());
        tagsByIoa.forEach([&](uint32_t p) { indexed.push_back(at(p)); });
    }
    // Runs after the lock is released, so a tag can be added meanwhile; the version then no longer
    // equals version(), which shows the copy is out of date.
    table.assign(std::move(indexed), storage, version);
}

std::vector<TagSnapshot> TagManager::snapshot() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    std::vector<TagSnapshot> out;
    out.reserve(tagsByName.size());
    tagsByName.forEach([&](uint32_t p) {
        const TagConfig& tag = *at(p);
        TagSnapshot snap;
        snap.name = tag.name;
        snap.ioa = tag.ioa;
        // The mutex does not hold off live updates: each tag's fields belong together, but two
        // tags may show different moments.
        const TagState state = tag.load();
        snap.value = state.value;
        snap.cot = state.cot;
        snap.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(state.timestamp));
        snap.quality = state.quality;
        out.push_back(std::move(snap));
    });
    return out;
}

std::shared_ptr<TagConfig> TagManager::getTagByIndex(std::size_t index) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    if (index >= count()) return {};
    return shared(static_cast<uint32_t>(index));
}
