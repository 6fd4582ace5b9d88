// Where a process's resident memory is, from /proc/self/smaps: thread
// stacks, the malloc arenas of other threads, the main heap, the plug-in's
// static storage (the logger's ring and buffers), the plug-in's code and
// data, the C and C++ run-time libraries, other files, other anonymous
// memory (large malloc blocks and the rest). KiB.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "iec104/ConnectionThread.h"

namespace MemoryMap {

struct Breakdown {
    long stacks = 0, arenas = 0, mainHeap = 0, pluginStatic = 0, pluginFile = 0, runtime = 0, otherFiles = 0,
         otherAnon = 0, total = 0;
    long stackCount = 0, arenaCount = 0;
};

struct Mapping {
    unsigned long lo = 0, hi = 0;
    std::string perm, name;
    long rss = 0;
};

inline std::vector<Mapping> read() {
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/smaps");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.compare(0, 4, "Rss:") == 0) {
            if (!maps.empty()) maps.back().rss = std::atol(line.c_str() + 4);
            continue;
        }
        // "lo-hi perm offset dev inode [name]"; field lines start with a capital word and a colon.
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        if (line.find(':') < dash) continue;
        Mapping m;
        m.lo = std::strtoul(line.c_str(), nullptr, 16);
        m.hi = std::strtoul(line.c_str() + dash + 1, nullptr, 16);
        m.perm = line.substr(space + 1, 4);
        std::size_t pos = space;
        for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
        if (pos != std::string::npos) {
            const std::size_t start = line.find_first_not_of(' ', pos);
            if (start != std::string::npos) m.name = line.substr(start);
        }
        maps.push_back(m);
    }
    return maps;
}

// `pluginName`: the plug-in's file name as it appears in the maps. Thread
// stacks are those of the default size (the stack limit) and the
// connection threads' own size.
inline Breakdown breakdown(const std::string& pluginName) {
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    const unsigned long stackSize =
        stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur == 0 ? 8ul << 20 : static_cast<unsigned long>(stack.rlim_cur);
    const std::vector<Mapping> maps = read();
    Breakdown b;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        b.total += m.rss;
        const bool anon = m.name.empty();
        const bool guardBefore = i > 0 && maps[i - 1].hi == m.lo && maps[i - 1].perm == "---p" && maps[i - 1].name.empty();
        const bool reserveAfter =
            i + 1 < maps.size() && maps[i + 1].lo == m.hi && maps[i + 1].perm == "---p" && maps[i + 1].name.empty();
        const bool afterPlugin = i > 0 && maps[i - 1].hi == m.lo && maps[i - 1].name.find(pluginName) != std::string::npos;
        if (m.name == "[heap]") {
            b.mainHeap += m.rss;
        } else if (anon && m.perm == "rw-p" && guardBefore &&
                   (m.hi - m.lo == stackSize || m.hi - m.lo == ConnectionThread::STACK_SIZE)) {
            b.stacks += m.rss;
            ++b.stackCount;
        } else if (anon && afterPlugin) {
            b.pluginStatic += m.rss;
        } else if (anon && m.perm == "rw-p" && reserveAfter) {
            b.arenas += m.rss;
            ++b.arenaCount;
        } else if (!anon && m.name.find(pluginName) != std::string::npos) {
            b.pluginFile += m.rss;
        } else if (!anon && m.name[0] == '/' &&
                   (m.name.find("/libc.so") != std::string::npos || m.name.find("/libstdc++") != std::string::npos ||
                    m.name.find("/libm.so") != std::string::npos || m.name.find("/libgcc_s") != std::string::npos ||
                    m.name.find("/ld-linux") != std::string::npos)) {
            b.runtime += m.rss;
        } else if (!anon && m.name[0] == '/') {
            b.otherFiles += m.rss;
        } else {
            b.otherAnon += m.rss;
        }
    }
    return b;
}

}  // namespace MemoryMap
