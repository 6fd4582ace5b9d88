// Redirects standard output to a file for as long as the object lives, as a
// host that logs to a file (or to /dev/null) would.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class StdoutTo {
public:
    explicit StdoutTo(const char* path) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutTo() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved_;
};
