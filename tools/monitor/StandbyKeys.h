// The live view's keys: standard input, when it is a terminal, read key by key without echo
// for as long as this object lives (the terminal's settings are restored after). Ctrl-C stays
// a signal.
#pragma once

class StandbyKeys {
public:
    // enable: the live view is drawn on a terminal.
    explicit StandbyKeys(bool enable);
    ~StandbyKeys();
    StandbyKeys(const StandbyKeys&) = delete;
    StandbyKeys& operator=(const StandbyKeys&) = delete;

    // The descriptor to poll, -1 when keys are not read.
    int fd() const { return active_ ? 0 : -1; }
    // The key typed, or 0 when there is none (or input ended: keys are then no longer read).
    char read();

private:
    bool active_ = false;
    unsigned char saved_[64];  // struct termios, kept opaque to the header's users
};
