#include "tags/TagManager.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "log/Logger.h"
#include "tags/TagIndex.h"

bool TagManager::addTag(std::unique_ptr<TagConfig> tag) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (!tag) {
        Logger::log(Logger::ERROR, "Adding Tag Fail for Tag name - %s , no IOA found", "");
        return false;
    }
    Logger::log(Logger::DEBUG, "Adding  tag name : %s & IOA : %d ", tag->name.c_str(), static_cast<int>(tag->ioa));
    // Name before IOA: a tag repeating both is reported as a duplicate name.
    if (tagsByName.find(tag->name) != tagsByName.end()) {
        Logger::log(Logger::ERROR, "Duplicate tag name: %s", tag->name.c_str());
        return false;
    }
    if (tagsByIoa.find(tag->ioa) != tagsByIoa.end()) {
        Logger::log(Logger::ERROR, "Duplicate IOA: %d", static_cast<int>(tag->ioa));
        return false;
    }
    std::shared_ptr<TagConfig> shared(std::move(tag));
    const uint32_t position = static_cast<uint32_t>(tags.size());
    tagsByIoa.emplace(shared->ioa, position);
    changes.fetch_add(1, std::memory_order_release);
    tagsByName.emplace(shared->name, position);
    tags.push_back(shared);
    g_tagIndex.append(std::move(shared));
    return true;
}

std::shared_ptr<TagConfig> TagManager::getTagByIOA(unsigned int ioa) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = tagsByIoa.find(ioa);
    if (it == tagsByIoa.end()) return {};
    return tags[it->second];
}

std::optional<std::string> TagManager::findTagByIOA(unsigned int ioa) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = tagsByIoa.find(ioa);
    if (it == tagsByIoa.end()) return std::nullopt;
    return tags[it->second]->name;
}

std::optional<long> TagManager::readTagValue(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = tagsByName.find(name);
    if (it == tagsByName.end()) return std::nullopt;
    double value = tags[it->second]->value.load(std::memory_order_relaxed);
    // Converting NaN or a value outside long's range is undefined; such a
    // value has no integer reading.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(value >= -limit && value < limit)) return std::nullopt;
    return static_cast<long>(value);
}

bool TagManager::writeTagValue(const std::string& name, long value) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    auto it = tagsByName.find(name);
    if (it == tagsByName.end()) return false;
    tags[it->second]->value.store(static_cast<double>(value), std::memory_order_relaxed);
    return true;
}

std::shared_ptr<const TagConfig> TagManager::getTagConfig(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = tagsByName.find(name);
    if (it == tagsByName.end()) return {};
    return tags[it->second];
}

std::vector<std::string> TagManager::listTags() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    std::vector<std::string> names;
    names.reserve(tagsByName.size());
    for (const auto& entry : tagsByName) names.push_back(entry.first);
    return names;
}

void TagManager::clear() {
    std::unique_lock<std::shared_mutex> lock(mutex);
    tagsByName.clear();
    tagsByIoa.clear();
    changes.fetch_add(1, std::memory_order_release);
}

void TagManager::fillIoaTable(IoaTable& table) const {
    std::vector<std::shared_ptr<TagConfig>> indexed;
    uint64_t version;
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        // Read under the lock: no change can come between the copy and its version.
        version = changes.load(std::memory_order_relaxed);
        indexed.reserve(tagsByIoa.size());
        for (const auto& entry : tagsByIoa) indexed.push_back(tags[entry.second]);
    }
    table.assign(std::move(indexed), version);
}

std::vector<TagSnapshot> TagManager::snapshot() const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    std::vector<TagSnapshot> out;
    out.reserve(tagsByName.size());
    for (const auto& entry : tagsByName) {
        const TagConfig& tag = *tags[entry.second];
        TagSnapshot snap;
        snap.name = entry.first;
        snap.ioa = tag.ioa;
        const TagState state = tag.load();
        snap.value = state.value;
        snap.cot = state.cot;
        snap.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(state.timestamp));
        snap.quality = state.quality;
        out.push_back(std::move(snap));
    }
    return out;
}

std::shared_ptr<TagConfig> TagManager::getTagByIndex(std::size_t index) const {
    std::shared_lock<std::shared_mutex> lock(mutex);
    if (index >= tags.size()) return {};
    return tags[index];
}
