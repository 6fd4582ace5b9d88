/*
 * Answers the host's queries by position from the published list; both lookups run inside
 * registry.read, and a negative or too large index returns false, leaving `out` untouched.
 */
#include "iec104/ConnectionRegistry.h"

ConnectionRegistry g_connectionRegistry;

int ConnectionRegistry::count() const {
    return registry.read([](const List& connections) { return static_cast<int>(connections.size()); });
}

bool ConnectionRegistry::fill(int index, IEC104ConnectionStatus& out) const {
    return registry.read([&](const List& connections) {
        if (index < 0 || static_cast<std::size_t>(index) >= connections.size()) return false;
        connections[static_cast<std::size_t>(index)]->fill(out);
        return true;
    });
}
