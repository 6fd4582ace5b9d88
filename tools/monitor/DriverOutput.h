// Takes over standard output and standard error of the process for the
// driver's lines, so that the monitor's own output stays clean.
//
// The driver writes its log and console lines to descriptors 1 and 2 from
// its own threads. DriverOutput points both at one pipe, drained by a thread
// of its own, and keeps duplicates of the original descriptors for the
// monitor. Each driver line is then either forwarded to the original standard
// error as it arrives, or kept in a ring of recent lines for a terminal view;
// with a log file, every line is also written there.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PaneFilter.h"

class DriverOutput {
public:
    enum class Mode { Forward, Keep };

    DriverOutput() = default;
    DriverOutput(const DriverOutput&) = delete;
    DriverOutput& operator=(const DriverOutput&) = delete;
    ~DriverOutput() { end(); }

    // Diverts descriptors 1 and 2. `logPath` may be empty. false with one
    // line in `error`; nothing is diverted then.
    bool begin(Mode mode, const std::string& logPath, std::string& error);

    // Switches to forwarding. With `replayKept`, the lines kept so far are
    // written out first (for lines that no view has shown).
    void forward(bool replayKept);

    // Which kept lines tail() returns (set before begin); every line is kept
    // for forward(true) and written to the log file all the same.
    void setPaneFilter(PaneFilter filter) { paneFilter_ = filter; }

    // The newest `count` kept lines the pane filter shows, oldest first.
    std::vector<std::string> tail(std::size_t count) const;

    // A line of the monitor's own for standard error, "iec104-monitor: " and
    // `line`, ordered with the driver's lines and handled like them.
    void note(const std::string& line);

    // The original standard output and standard error (or 1 and 2 before begin).
    int outFd() const { return outFd_; }
    int errFd() const { return errFd_; }

    // Flushes the process's stdio streams, gives descriptors 1 and 2 back and
    // returns once every driver line has been handled. Idempotent.
    void end();

private:
    void drain(int readFd);
    void emit(const char* data, std::size_t size);  // one line, with its newline; lock held

    static constexpr std::size_t KEPT_LINES = 512;

    mutable std::mutex mutex_;
    Mode mode_ = Mode::Forward;
    std::deque<std::string> kept_;
    PaneFilter paneFilter_;
    std::deque<std::string> pane_;
    std::FILE* log_ = nullptr;
    std::thread reader_;
    int outFd_ = 1;
    int errFd_ = 2;
    bool active_ = false;
};
