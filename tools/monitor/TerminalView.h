// Redraws one block of lines in place on a terminal: each frame moves the
// cursor back to the first line of the previous frame and overwrites it.
// Lines are cut to the terminal width and frames to its height, so the
// block never wraps or scrolls and the cursor always finds its way back.
#pragma once

#include <string>
#include <vector>

class TerminalView {
public:
    explicit TerminalView(int fd) : fd_(fd) {}
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;
    ~TerminalView() { finish(); }

    // Current size of the terminal (80 x 24 when it cannot be asked).
    void size(int& rows, int& cols) const;

    // Replaces the previous frame. false when the terminal cannot be written.
    bool show(const std::vector<std::string>& lines);

    // Leaves the last frame on screen with the cursor below it. Idempotent.
    void finish();

private:
    int fd_;
    int shownLines_ = 0;
    bool started_ = false;
};
