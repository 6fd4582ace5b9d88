#include "tags/TagIndexBuild.h"

#include <utility>

namespace {
std::mutex& buildMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

TagIndexBuild::TagIndexBuild() : serial(buildMutex()) { TagIndex::openBuild = &tags; }

TagIndexBuild::~TagIndexBuild() {
    if (open) TagIndex::openBuild = nullptr;
}

void TagIndexBuild::publish() {
    if (!open) return;
    TagIndex::openBuild = nullptr;
    open = false;
    g_tagIndex.publish(std::move(tags));
}
