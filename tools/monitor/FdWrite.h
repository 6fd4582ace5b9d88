// Writes a whole string to a descriptor, across short writes and signals.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

inline bool writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
