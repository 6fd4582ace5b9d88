// Where a benchmark's busy threads run. A ratio of two runs (a reader beside
// its ceiling) means something only if both ran with the same placement: left
// to the scheduler, the outstation's thread lands on the reader's CPU in one
// run (a serial ping-pong) and on another in the next (cross-CPU wake-ups),
// and the rate changes by a factor of two or more. So the CPUs the program
// was started on (taskset) are shared out once:
//   split   the outstation on the first CPU, the reader (a ceiling reader or
//           the driver's connection thread) on the second, everything else
//           (the host's thread, the logging thread) on the rest;
//   shared  the outstation and the reader on the first CPU, the rest on the others;
//   free    nothing pinned (the scheduler decides, as before).
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ThreadPlacement {

enum class Mode { Split, Shared, Free };

inline std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

struct Plan {
    bool pinned = false;
    std::vector<int> outstation, reader, rest;

    // Moves one thread (0: the calling one) onto `cpus`; nothing if not pinned.
    bool pin(pid_t tid, const std::vector<int>& cpus) const {
        if (!pinned) return true;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        return sched_setaffinity(tid, sizeof set, &set) == 0;
    }

    std::string describe() const {
        if (!pinned) return "placement: free (the scheduler's)";
        auto list = [](const std::vector<int>& cpus) {
            std::string s;
            for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
            return s;
        };
        return "placement: outstation CPU " + list(outstation) + ", reader / connection thread CPU " + list(reader) +
               ", host and other threads CPU " + list(rest);
    }
};

// Too few CPUs for the mode: the nearest placement that fits (one CPU: all on it).
inline Plan plan(Mode mode) {
    Plan p;
    const std::vector<int> cpus = allowedCpus();
    if (mode == Mode::Free || cpus.empty()) return p;
    p.pinned = true;
    if (cpus.size() == 1) {
        p.outstation = p.reader = p.rest = cpus;
        return p;
    }
    p.outstation = {cpus[0]};
    p.reader = {mode == Mode::Shared ? cpus[0] : cpus[1]};
    const std::size_t restFrom = mode == Mode::Shared ? 1 : 2;
    if (cpus.size() > restFrom)
        p.rest.assign(cpus.begin() + static_cast<std::ptrdiff_t>(restFrom), cpus.end());
    else
        p.rest = p.reader;
    return p;
}

inline bool parseMode(const std::string& text, Mode& mode) {
    if (text == "split") mode = Mode::Split;
    else if (text == "shared") mode = Mode::Shared;
    else if (text == "free") mode = Mode::Free;
    else return false;
    return true;
}

}  // namespace ThreadPlacement
