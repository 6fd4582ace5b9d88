#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tags/ReadMostlyLock.h"
#include "tags/TagConfig.h"
#include "tags/TagStorage.h"

struct ExternTagData;
class TagIndexBuild;

// Host indices are served for positions 0 .. MAX_TAGS-1 only; the table
// itself takes any number of tags.
constexpr std::size_t MAX_TAGS = 10000;

// The process-wide host index table: position = host index. Readers hold the
// shared lock only around a bounds check and a few relaxed loads, and copy no
// shared pointer. A parse collects its tags in a table of its own
// (TagIndexBuild) and publishes it with one swap, so a reader never waits for
// a parse and never sees half of one.
class TagIndex {
public:
    // What keeps a table's tags alive: the storages of their tag managers,
    // each once. Shared with the pointers that at() hands out.
    using Keepers = std::vector<std::shared_ptr<TagStorage>>;
    struct Table {
        std::vector<TagConfig*> tags;  // by position
        std::shared_ptr<Keepers> keepers = std::make_shared<Keepers>();
        uint64_t id = nextTableId();  // tells tables apart for TagStorage::keptByTable

        void swap(Table& other) noexcept {
            tags.swap(other.tags);
            keepers.swap(other.keepers);
            std::swap(id, other.id);
        }
    };

    // Appends an accepted tag, which `storage` keeps alive, and returns its
    // position, which is also stored in tag->index. While a TagIndexBuild is
    // open on the calling thread the tag goes into that build; otherwise into
    // the live table.
    std::size_t append(TagConfig* tag, const std::shared_ptr<TagStorage>& storage);

    // Host access: an index is served when it is below both the table size
    // and MAX_TAGS. false (and nothing touched) otherwise.
    bool read(std::size_t index, ExternTagData& data) const;
    bool readValue(std::size_t index, double& value) const;
    bool writeValue(std::size_t index, double value);

    // Tag at a position of the live table (not bounded by MAX_TAGS); empty when out of range.
    std::shared_ptr<TagConfig> at(std::size_t index) const;
    std::size_t size() const;

    // Replaces the live table as a whole. The previous table is released
    // after the lock is dropped.
    void publish(Table&& next);

private:
    friend class TagIndexBuild;
    static uint64_t nextTableId();
    static std::size_t appendTo(Table& table, TagConfig* tag, const std::shared_ptr<TagStorage>& storage);
    // The build open in the process, if any, and the thread it belongs to
    // (set by TagIndexBuild, one at a time). Not a thread_local: in a plug-in
    // loaded with dlopen that is dynamic TLS, which the leak checker of a
    // sanitized host mis-reads at exit (it crashes).
    static std::atomic<Table*> openBuild;
    static std::atomic<std::thread::id> openBuildThread;

    mutable ReadMostlyLock lock;
    Table table;
};

extern TagIndex g_tagIndex;
