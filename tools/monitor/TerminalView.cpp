#include "TerminalView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "FdWrite.h"

namespace {

// `line` cut to `cols` characters (UTF-8 code points); a cut line ends in
// ">" so that it does not pass for the whole text.
void appendClipped(std::string& out, const std::string& line, int cols) {
    int count = 0;
    std::size_t i = 0;
    std::size_t lastStart = 0;  // where the last character kept begins
    for (; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            if (count == cols) break;
            lastStart = i;
            ++count;
        }
    }
    if (i == line.size()) {
        out.append(line);
        return;
    }
    out.append(line, 0, lastStart);
    out += '>';
}

}  // namespace

void TerminalView::size(int& rows, int& cols) const {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    } else {
        rows = 24;
        cols = 80;
    }
}

bool TerminalView::show(const std::vector<std::string>& lines) {
    int rows = 0, cols = 0;
    size(rows, cols);
    std::string frame;
    if (!started_) {
        // The view starts on a clear screen: what ran before it (package
        // installs, a build) does not stay above the table.
        frame += "\x1b[H\x1b[2J";
        frame += "\x1b[?25l";  // hide the cursor while the table is live
        started_ = true;
    }
    if (shownLines_ > 0) frame += "\r\x1b[" + std::to_string(shownLines_) + "A";
    frame += "\x1b[J";  // clear from here to the end of the screen
    // One row stays free for the cursor; the last column stays free so that
    // no terminal wraps a full line.
    int maxLines = rows > 1 ? rows - 1 : 1;
    int shown = 0;
    for (const std::string& line : lines) {
        if (shown == maxLines) break;
        appendClipped(frame, line, cols > 1 ? cols - 1 : 1);
        frame += "\x1b[K\n";
        ++shown;
    }
    shownLines_ = shown;
    return writeAll(fd_, frame);
}

void TerminalView::finish() {
    if (!started_) return;
    started_ = false;
    writeAll(fd_, "\x1b[?25h");
}
