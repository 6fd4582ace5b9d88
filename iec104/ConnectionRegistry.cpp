/*
 * Swaps whole lists of connection status objects in and out under one mutex, with a token tying
 * each withdrawal to its own publication.
 */
#include "iec104/ConnectionRegistry.h"

#include <utility>

ConnectionRegistry g_connectionRegistry;

uint64_t ConnectionRegistry::publish(List list) {
    // The previous list ends up in `list` and is released after the lock.
    std::lock_guard<std::mutex> lock(mutex);
    connections.swap(list);
    // Tokens count up from 1 and 0 means nothing is published. After publications 1 and 2,
    // withdraw(1) leaves the second list in place.
    currentToken = ++lastToken;
    return currentToken;
}

void ConnectionRegistry::withdraw(uint64_t token) {
    List previous;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex);
    if (token != currentToken) return;
    previous.swap(connections);
    currentToken = 0;
}

int ConnectionRegistry::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(connections.size());
}

bool ConnectionRegistry::fill(int index, IEC104ConnectionStatus& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= connections.size()) return false;
    // Copies while the lock keeps the object in the list.
    connections[static_cast<std::size_t>(index)]->fill(out);
    return true;
}
