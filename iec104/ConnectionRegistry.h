// The process-wide list of the running configuration's connection status
// objects, in file order: what iec104_connection_count/_status serve. A run
// publishes its list when it starts and withdraws it when it has stopped;
// between runs the list is empty. Readers copy out under a short lock and
// never keep a pointer, so a status object lives as long as its connection
// or this list holds it, whichever is longer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "iec104/ConnectionStatus.h"

class ConnectionRegistry {
public:
    using List = std::vector<std::shared_ptr<ConnectionStatus>>;

    // Makes `list` the running configuration's connections; returns the
    // token that withdraws exactly this list.
    uint64_t publish(List list);
    // Empties the list if it is still the one `token` published (a second
    // driver in the process may have published its own since).
    void withdraw(uint64_t token);

    int count() const;
    // Fills `out` from connection `index` (all fields but size and index); false when there is none.
    bool fill(int index, IEC104ConnectionStatus& out) const;

private:
    mutable std::mutex mutex;
    List connections;
    uint64_t currentToken = 0;
    uint64_t lastToken = 0;
};

extern ConnectionRegistry g_connectionRegistry;
