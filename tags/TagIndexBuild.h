#pragma once

#include <mutex>

#include "tags/TagIndex.h"

// Collects, on the constructing thread, the tags that TagIndex::append
// receives into a new host index table, for the duration of one parse.
// Only one build exists in the process at a time: a second constructor waits
// until the first build has ended, which serialises parses across threads.
// publish() makes the collected tags the whole of g_tagIndex; a build that
// ends without publish() leaves the live table exactly as it was.
// Not reentrant: a thread opens at most one build at a time.
class TagIndexBuild {
public:
    TagIndexBuild();
    ~TagIndexBuild();
    TagIndexBuild(const TagIndexBuild&) = delete;
    TagIndexBuild& operator=(const TagIndexBuild&) = delete;

    void reserve(std::size_t count) { tags.tags.reserve(count); }
    // Publishes the collected tags and closes the build; later appends on
    // this thread go to the live table again.
    void publish();

private:
    std::unique_lock<std::mutex> serial;
    TagIndex::Table tags;
    bool open = true;
};
