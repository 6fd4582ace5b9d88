// The process-wide list of the running configuration's connection status
// objects, in file order: what iec104_connection_count/_status serve,
// published and withdrawn with the run (RunRegistry).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "iec104/ConnectionStatus.h"
#include "iec104/RunRegistry.h"

class ConnectionRegistry {
public:
    using List = std::vector<std::shared_ptr<ConnectionStatus>>;

    uint64_t publish(List list) { return registry.publish(std::move(list)); }
    void withdraw(uint64_t token) { registry.withdraw(token); }

    int count() const;
    // Fills `out` from connection `index` (all fields but size and index); false when there is none.
    bool fill(int index, IEC104ConnectionStatus& out) const;

private:
    RunRegistry<List> registry;
};

extern ConnectionRegistry g_connectionRegistry;
