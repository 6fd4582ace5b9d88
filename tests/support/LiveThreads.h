// The threads of this process that are alive, not the ones still leaving.
//
// A joined thread can still be listed in /proc/self/task for a moment: the
// kernel wakes the joiner when it clears the thread id, early in the thread's
// exit, and removes the task only later. Such a thread is marked PF_EXITING
// (0x4 in the flags field of its stat line) from the start of its exit, so a
// count without those is exact right after a join.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace support {

inline int liveThreadCount() {
    constexpr unsigned long PF_EXITING = 0x4;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone since the listing
        // pid (comm) state ppid pgrp session tty_nr tpgid flags ...; comm may hold spaces and ')'.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        for (int i = 0; i < 7 && fields >> field; ++i) {
        }
        const unsigned long flags = std::strtoul(field.c_str(), nullptr, 10);
        n += (flags & PF_EXITING) == 0;
    }
    closedir(d);
    return n;
}

}  // namespace support
