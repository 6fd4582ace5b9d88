/*
 * Redirects this thread's appends to a private table while a process-wide mutex, held until
 * destruction, keeps other builds out.
 */
#include "tags/TagIndexBuild.h"

#include <utility>

namespace {
std::mutex& buildMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

TagIndexBuild::TagIndexBuild() : serial(buildMutex()) {
    TagIndex::openBuildThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    TagIndex::openBuild.store(&tags, std::memory_order_release);
}

TagIndexBuild::~TagIndexBuild() {
    if (open) TagIndex::openBuild.store(nullptr, std::memory_order_release);
}

void TagIndexBuild::publish() {
    if (!open) return;
    // Cleared before tags is moved from, so no append can reach the emptied table.
    TagIndex::openBuild.store(nullptr, std::memory_order_release);
    open = false;
    g_tagIndex.publish(std::move(tags));
}
