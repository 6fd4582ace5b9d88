/*
 * Puts a terminal on standard input into key-by-key mode and restores its saved settings on
 * destruction or end of input; `active_` tells whether there is anything to restore.
 */
#include "StandbyKeys.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

static_assert(sizeof(termios) <= 64, "termios does not fit the saved settings");

StandbyKeys::StandbyKeys(bool enable) {
    if (!enable || isatty(0) != 1) return;
    termios t{};
    if (tcgetattr(0, &t) != 0) return;
    std::memcpy(saved_, &t, sizeof t);
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // `read` blocks until one byte arrives, so poll `fd()` first.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(0, TCSANOW, &t) == 0;
}

StandbyKeys::~StandbyKeys() {
    if (!active_) return;
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    tcsetattr(0, TCSANOW, &t);
}

char StandbyKeys::read() {
    if (!active_) return 0;
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n == 0) {
        // End of input: restore the terminal now and read no more.
        termios t{};
        std::memcpy(&t, saved_, sizeof t);
        tcsetattr(0, TCSANOW, &t);
        // Makes `fd()` return -1 and keeps the destructor from restoring again.
        active_ = false;
    }
    return 0;
}
