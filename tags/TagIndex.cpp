/*
 * Keeps the process-wide list of tags by position, through which values are read and written. A
 * new tag goes either into the build open on the calling thread, without the lock, or into the
 * live table under the exclusive lock; a finished table replaces the live one by a swap. Access by
 * index holds the shared lock, so the table cannot change shape meanwhile.
 */
#include "tags/TagIndex.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "IEC104MasterPlugin.h"

TagIndex g_tagIndex;

std::atomic<TagIndex::Table*> TagIndex::openBuild{nullptr};
std::atomic<std::thread::id> TagIndex::openBuildThread{};

// Ids start at 1 and are not reused, so a mark left by an earlier table cannot match a later one.
uint64_t TagIndex::nextTableId() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t TagIndex::appendTo(Table& to, TagConfig* tag, const std::shared_ptr<TagStorage>& storage) {
    // The storage's tags are appended under its manager's lock, one at a
    // time, so its mark needs no synchronisation of its own.
    if (storage->keptByTable != to.id) {
        to.keepers->push_back(storage);
        storage->keptByTable = to.id;
    }
    const std::size_t position = to.tags.size();
    tag->index = position;
    to.tags.push_back(tag);
    return position;
}

std::size_t TagIndex::append(TagConfig* tag, const std::shared_ptr<TagStorage>& storage) {
    Table* build = openBuild.load(std::memory_order_acquire);
    // A build open on another thread does not divert this tag: it goes into the live table.
    if (build != nullptr && openBuildThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return appendTo(*build, tag, storage);
    std::unique_lock<ReadMostlyLock> exclusive(lock);
    return appendTo(table, tag, storage);
}

bool TagIndex::read(std::size_t index, ExternTagData& data) const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.tags.size() || index >= MAX_TAGS) return false;
    const TagState state = table.tags[index]->load();
    data.value = state.value;
    data.quality = state.quality;
    data.timestamp = state.timestamp;
    return true;
}

bool TagIndex::readValue(std::size_t index, double& value) const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.tags.size() || index >= MAX_TAGS) return false;
    // A single atomic needs no sequence check, unlike read, which wants the fields of one update.
    value = table.tags[index]->value.load(std::memory_order_relaxed);
    return true;
}

bool TagIndex::writeValue(std::size_t index, double value) {
    // The lock guards the table's shape; the value itself is an atomic.
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.tags.size() || index >= MAX_TAGS) return false;
    table.tags[index]->value.store(value, std::memory_order_relaxed);
    return true;
}

std::shared_ptr<TagConfig> TagIndex::at(std::size_t index) const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    if (index >= table.tags.size()) return {};
    // Shares ownership of the keepers, not of the tag alone, so the tag stays valid after publish
    // has replaced the table.
    return std::shared_ptr<TagConfig>(table.keepers, table.tags[index]);
}

std::size_t TagIndex::size() const {
    std::shared_lock<ReadMostlyLock> shared(lock);
    return table.tags.size();
}

void TagIndex::publish(Table&& next) {
    Table previous;
    {
        std::unique_lock<ReadMostlyLock> exclusive(lock);
        // The first swap leaves the old table in `next`, the second moves it to `previous`; the
        // caller gets an empty table back.
        table.swap(next);
        previous.swap(next);
    }
    // `previous` drops its references here, outside the lock.
}
