// The host's tag access functions: by host index (g_tagIndex) and by
// position within one connection's tag table.
#include <cstdio>

#include "IEC104MasterPlugin.h"
#include "tags/TagIndex.h"
#include "tags/TagManager.h"

// The index is checked before any field is written, so on failure data keeps what the caller had
// in it.
bool read_tag_data_by_index(std::size_t index, ExternTagData& data) {
    if (g_tagIndex.read(index, data)) return true;
    std::fprintf(stdout, "Read Tag Fail: Tag Index %zu\n", index);
    std::fflush(stdout);
    return false;
}

// The result of readValue is dropped: an index out of range gives 0.0, the same as a tag holding
// 0.
double read_tag_by_index_direct(std::size_t index) {
    double value = 0.0;
    g_tagIndex.readValue(index, value);
    return value;
}

void write_tag_by_index_direct(std::size_t index, double value) { g_tagIndex.writeValue(index, value); }

// The index is a position in this manager, not a host index.
double readTagByIndex(TagManager& manager, std::size_t index) {
    std::shared_ptr<TagConfig> tag = manager.getTagByIndex(index);
    return tag ? tag->value.load(std::memory_order_relaxed) : 0.0;
}

// Only the value changes; quality and timestamp stay as the last update left them.
void writeTagByIndex(TagManager& manager, std::size_t index, double value) {
    if (std::shared_ptr<TagConfig> tag = manager.getTagByIndex(index)) {
        tag->value.store(value, std::memory_order_relaxed);
    }
}

double read_tag_by_index(TagManager* manager, std::size_t index) {
    return manager ? readTagByIndex(*manager, index) : 0.0;
}

void write_tag_by_index(TagManager* manager, std::size_t index, double value) {
    if (manager) writeTagByIndex(*manager, index, value);
}
