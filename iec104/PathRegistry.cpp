/*
 * Looks up one connection's paths by index inside the registry's read callback, either counting
 * them or having one path's status record fill the caller's struct.
 */
#include "iec104/PathRegistry.h"

PathRegistry g_pathRegistry;

int PathRegistry::count(int connection) const {
    return registry.read([&](const List& connections) {
        // The sign test comes first: cast to size_t, -1 would become a huge index.
        if (connection < 0 || static_cast<std::size_t>(connection) >= connections.size()) return -1;
        return static_cast<int>(connections[static_cast<std::size_t>(connection)].size());
    });
}

bool PathRegistry::fill(int connection, int path, IEC104ConnectionStatus& out) const {
    return registry.read([&](const List& connections) {
        if (connection < 0 || static_cast<std::size_t>(connection) >= connections.size()) return false;
        const auto& paths = connections[static_cast<std::size_t>(connection)];
        if (path < 0 || static_cast<std::size_t>(path) >= paths.size()) return false;
        paths[static_cast<std::size_t>(path)]->fill(out);
        return true;
    });
}
