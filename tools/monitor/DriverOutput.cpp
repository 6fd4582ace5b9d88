#include "DriverOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed standard error loses the line, nothing worse
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void flushStdio() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

}  // namespace

bool DriverOutput::begin(Mode mode, const std::string& logPath, std::string& error) {
    if (active_) return true;
    if (!logPath.empty()) {
        log_ = std::fopen(logPath.c_str(), "w");
        if (log_ == nullptr) {
            error = "cannot write " + logPath + ": " + std::strerror(errno);
            return false;
        }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    flushStdio();
    outFd_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    errFd_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (outFd_ < 0 || errFd_ < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) {
        error = std::string("cannot divert the driver's output: ") + std::strerror(errno);
        if (outFd_ >= 0) dup2(outFd_, 1);
        if (errFd_ >= 0) dup2(errFd_, 2);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // Descriptors 1 and 2 are now the only write ends, so the reader sees the
    // end of the pipe as soon as end() gives them back.
    close(fds[1]);
    // stdio decides its buffering when the stream is first used; a pipe would
    // make it hold lines back, so ask for whole lines at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    mode_ = mode;
    active_ = true;
    reader_ = std::thread([this, readFd = fds[0]] { drain(readFd); });
    return true;
}

void DriverOutput::emit(const char* data, std::size_t size) {
    if (log_ != nullptr) {
        std::fwrite(data, 1, size, log_);
        std::fflush(log_);
    }
    if (mode_ == Mode::Forward) {
        writeAll(errFd_, data, size);
        return;
    }
    std::size_t textSize = size > 0 && data[size - 1] == '\n' ? size - 1 : size;
    // Some log messages end in a newline of their own; the blank line after
    // them would only take a row of the view.
    if (textSize == 0) return;
    kept_.emplace_back(data, textSize);
    if (kept_.size() > KEPT_LINES) kept_.pop_front();
    if (!paneFilter_.shows(data, textSize)) return;
    pane_.emplace_back(data, textSize);
    if (pane_.size() > KEPT_LINES) pane_.pop_front();
}

void DriverOutput::drain(int readFd) {
    // Lines are handed on whole; a line longer than the buffer is cut into pieces.
    static constexpr std::size_t BUFFER_SIZE = 16384;
    std::vector<char> buffer(BUFFER_SIZE);
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::read(readFd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t start = 0;
        for (std::size_t i = 0; i < used; ++i) {
            if (buffer[i] != '\n') continue;
            emit(buffer.data() + start, i + 1 - start);
            start = i + 1;
        }
        if (start == 0 && used == buffer.size()) {
            emit(buffer.data(), used);
            start = used;
        }
        std::memmove(buffer.data(), buffer.data() + start, used - start);
        used -= start;
    }
    if (used > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer.resize(used);
        buffer.push_back('\n');
        emit(buffer.data(), buffer.size());
    }
    close(readFd);
}

void DriverOutput::forward(bool replayKept) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replayKept) {
        for (const std::string& line : kept_) {
            writeAll(errFd_, line.data(), line.size());
            writeAll(errFd_, "\n", 1);
        }
    }
    kept_.clear();
    pane_.clear();
    mode_ = Mode::Forward;
}

std::vector<std::string> DriverOutput::tail(std::size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = count < pane_.size() ? count : pane_.size();
    return std::vector<std::string>(pane_.end() - static_cast<std::ptrdiff_t>(n), pane_.end());
}

void DriverOutput::note(const std::string& line) {
    std::string text = "iec104-monitor: " + line + "\n";
    // Through descriptor 2, so that the line takes its place among the driver's
    // lines still in the pipe (or goes straight out when nothing is diverted).
    writeAll(2, text.data(), text.size());
}

void DriverOutput::end() {
    if (!active_) return;
    active_ = false;
    flushStdio();
    dup2(outFd_, 1);
    dup2(errFd_, 2);
    if (reader_.joinable()) reader_.join();
    close(outFd_);
    close(errFd_);
    outFd_ = 1;
    errFd_ = 2;
    if (log_ != nullptr) {
        std::fclose(log_);
        log_ = nullptr;
    }
}
