// The process-wide list of every connection's paths (one for a connection of its own, more for
// one with <Redundant> paths), each with its own status record: what iec104_path_count and
// iec104_path_status serve. Published and withdrawn with the run (RunRegistry).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "iec104/ConnectionStatus.h"
#include "iec104/RunRegistry.h"

class PathRegistry {
public:
    using List = std::vector<std::vector<std::shared_ptr<ConnectionStatus>>>;

    uint64_t publish(List list) { return registry.publish(std::move(list)); }
    void withdraw(uint64_t token) { registry.withdraw(token); }

    // The number of paths of connection `connection`; -1 when there is no such connection.
    int count(int connection) const;
    // Fills `out` from path `path` of connection `connection`; false when there is none.
    bool fill(int connection, int path, IEC104ConnectionStatus& out) const;

private:
    RunRegistry<List> registry;
};

extern PathRegistry g_pathRegistry;
