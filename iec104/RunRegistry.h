// A list the running configuration publishes for the host's status calls: a
// run publishes its list when it starts and withdraws it when it has stopped;
// between runs the list is empty. Readers look under a short lock and never
// keep a pointer, so an entry lives as long as its connection or this list
// holds it, whichever is longer.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

template <typename List>
class RunRegistry {
public:
    // Makes `list` the running configuration's; returns the token that
    // withdraws exactly this list.
    uint64_t publish(List list) {
        // The previous list ends up in `list` and is released after the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        list_.swap(list);
        currentToken_ = ++lastToken_;
        return currentToken_;
    }

    // Empties the list if it is still the one `token` published (a second
    // driver in the process may have published its own since).
    void withdraw(uint64_t token) {
        List previous;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        if (token != currentToken_) return;
        previous.swap(list_);
        currentToken_ = 0;
    }

    // `read(list)` under the lock.
    template <typename Read>
    auto read(Read&& read) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<Read>(read)(static_cast<const List&>(list_));
    }

private:
    mutable std::mutex mutex_;
    List list_;
    uint64_t currentToken_ = 0;
    uint64_t lastToken_ = 0;
};
