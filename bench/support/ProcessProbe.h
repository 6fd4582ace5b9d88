// What a benchmark reads about its own process from /proc and the CPU clocks:
// the threads (id and name), the CPU time of one thread or of the whole
// process with nanosecond resolution, resident memory and thread count.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace ProcessProbe {

struct Task {
    pid_t tid;
    std::string name;
};

inline std::vector<Task> tasks() {
    std::vector<Task> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        Task t{static_cast<pid_t>(std::atoi(e->d_name)), {}};
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::getline(comm, t.name);
        out.push_back(t);
    }
    closedir(dir);
    return out;
}

inline std::set<pid_t> taskIds() {
    std::set<pid_t> ids;
    for (const Task& t : tasks()) ids.insert(t.tid);
    return ids;
}

// The threads that exist now and did not exist in `before`.
inline std::vector<Task> newTasks(const std::set<pid_t>& before) {
    std::vector<Task> out;
    for (const Task& t : tasks())
        if (before.count(t.tid) == 0) out.push_back(t);
    return out;
}

// The kernel's CPU clock of one thread of this process: ~tid << 3 | per-thread | scheduler time
// (the encoding behind pthread_getcpuclockid). Seconds; negative if the thread is gone.
inline double threadCpuSeconds(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 4 | 2);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// How often one thread of this process went to sleep on its own (poll,
// a lock) and was preempted, from /proc/self/task/<tid>/status; -1 if unknown.
struct ThreadSwitches {
    long long voluntary = -1, involuntary = -1;
};
inline ThreadSwitches threadSwitches(pid_t tid) {
    ThreadSwitches s;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::atoll(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = std::atoll(line.c_str() + 27);
    }
    return s;
}

inline double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double callingThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A "Name:   value kB" line of /proc/self/status, in KiB (or the plain count for Threads).
inline long statusField(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::size_t n = std::strlen(field);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// CPU time of the whole machine from /proc/stat: all of it and the share the
// hypervisor took from this virtual machine (steal), in clock ticks.
struct MachineTicks {
    unsigned long long total = 0, steal = 0;
};
inline MachineTicks machineTicks() {
    MachineTicks t;
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    unsigned long long v[10] = {};
    for (int i = 0; i < 10 && in >> v[i]; ++i) t.total += v[i];
    t.steal = v[7];
    return t;
}
// Percent of the machine's CPU time stolen between two readings.
inline double stealPercent(const MachineTicks& a, const MachineTicks& b) {
    const unsigned long long total = b.total - a.total;
    return total == 0 ? 0.0 : 100.0 * double(b.steal - a.steal) / double(total);
}

inline long residentKiB() { return statusField("VmRSS"); }
inline long threadCount() { return statusField("Threads"); }
// The kernel's page tables of the process (not part of the resident figure).
inline long pageTableKiB() { return statusField("VmPTE"); }

}  // namespace ProcessProbe
