#include "iec104/PathRegistry.h"

#include <utility>

PathRegistry g_pathRegistry;

uint64_t PathRegistry::publish(List list) {
    std::lock_guard<std::mutex> lock(mutex);
    connections.swap(list);
    currentToken = ++lastToken;
    return currentToken;
}

void PathRegistry::withdraw(uint64_t token) {
    List previous;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex);
    if (token != currentToken) return;
    previous.swap(connections);
    currentToken = 0;
}

int PathRegistry::count(int connection) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection < 0 || static_cast<std::size_t>(connection) >= connections.size()) return -1;
    return static_cast<int>(connections[static_cast<std::size_t>(connection)].size());
}

bool PathRegistry::fill(int connection, int path, IEC104ConnectionStatus& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection < 0 || static_cast<std::size_t>(connection) >= connections.size()) return false;
    const auto& paths = connections[static_cast<std::size_t>(connection)];
    if (path < 0 || static_cast<std::size_t>(path) >= paths.size()) return false;
    paths[static_cast<std::size_t>(path)]->fill(out);
    return true;
}
