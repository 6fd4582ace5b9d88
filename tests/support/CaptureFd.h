// Redirects a file descriptor (1 = stdout, 2 = stderr) into a temporary file
// for the lifetime of the object and returns what was written.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd) {
        flushAll();
        char tmpl[] = "/tmp/iec104-capture-XXXXXX";
        tmpFd_ = mkstemp(tmpl);
        path_ = tmpl;
        saved_ = dup(fd_);
        dup2(tmpFd_, fd_);
    }
    ~CaptureFd() {
        restore();
        if (tmpFd_ >= 0) close(tmpFd_);
        unlink(path_.c_str());
    }
    // Stops capturing (idempotent) and returns everything captured.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    static void flushAll() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }
    void restore() {
        if (saved_ < 0) return;
        flushAll();
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    int tmpFd_ = -1;
    int saved_ = -1;
    std::string path_;
};
