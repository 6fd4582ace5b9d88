/*
 * Holds the host's index table and decides where an appended tag goes: into the build open on the
 * calling thread, or into the live table under the exclusive lock. Host reads and writes check the
 * index and use the tag under one shared lock, so a swap by publish cannot come between the two.
 */
#include "tags/TagIndex.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "IEC104MasterPlugin.h"

TagIndex g_tagIndex;

std::atomic<TagIndex::Table*> TagIndex::openBuild{nullptr};
std::atomic<std::thread::id> TagIndex::openBuildThread{};

std::size_t TagIndex::append(std::shared_ptr<TagConfig> tag) {
    // Pairs with the release store in TagIndexBuild's constructor: a thread that sees the build
    // also sees the thread id stored just before it.
    Table* build = openBuild.load(std::memory_order_acquire);
    if (build != nullptr && openBuildThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::size_t position = build->size();
        tag->index = position;
        build->push_back(std::move(tag));
        return position;
    }
    std::unique_lock<ReadMostlyLock> exclusive(lock);
    std::size_t position = table.size();
    tag->index = position;
    table.push_back(std::move(tag));
    return position;
}

bool TagIndex::read(std::size_t index, ExternTagData& data) const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    // Both limits apply: with 10001 tags, index 10000 is in the table but not served.
    if (index >= table.size() || index >= MAX_TAGS) return false;
    const TagState state = table[index]->load();
    data.value = state.value;
    data.quality = state.quality;
    data.timestamp = state.timestamp;
    return true;
}

bool TagIndex::readValue(std::size_t index, double& value) const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.size() || index >= MAX_TAGS) return false;
    value = table[index]->value.load(std::memory_order_relaxed);
    return true;
}

bool TagIndex::writeValue(std::size_t index, double value) {
    // The lock guards the table's shape; the value itself is an atomic.
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.size() || index >= MAX_TAGS) return false;
    table[index]->value.store(value, std::memory_order_relaxed);
    return true;
}

std::shared_ptr<TagConfig> TagIndex::at(std::size_t index) const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.size()) return {};
    return table[index];
}

std::size_t TagIndex::size() const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    return table.size();
}

void TagIndex::publish(Table&& next) {
    Table previous;
    {
        std::unique_lock<ReadMostlyLock> exclusive(lock);
        table.swap(next);
        // The first swap left the old table in next; this one moves it on to previous.
        previous.swap(next);
    }
    // `previous` drops its references here, outside the lock.
}
