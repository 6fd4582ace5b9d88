// The first two lines of every received I-frame, the frame dump and the
// sequence line, queued together with one lock (the dump as the octets it
// shows, its text built by the logging thread).
#include <cstring>

#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"

namespace {

// Appends what fits of s[0, n) to out[0, cap); returns the new length.
std::size_t append(char* out, std::size_t at, std::size_t cap, const char* s, std::size_t n) {
    if (n > cap - at) n = cap - at;
    std::memcpy(out + at, s, n);
    return at + n;
}

}  // namespace

void ClientHandler::logIFrameLines(const uint8_t* frame, std::size_t size, WallTime received) {
    if (!Logger::enabled(Logger::DEBUG)) return;
    constexpr std::size_t CAP = Logger::MAX_LOG_LENGTH - 1;
    // "[%s] RX frame: %s\n" with the hex dump, as logFrame builds it; queued
    // as the octets it shows, its hex text built by the logging thread.
    char dump[Logger::MAX_LOG_LENGTH];
    Logger::QueuedLine lines[2];
    std::size_t dumpLength =
        ApciCodec::frameLogPayload(info.name.c_str(), "] RX frame: ", frame, size, CAP, dump, sizeof dump);
    if (dumpLength > 0) {
        lines[0] = {dump, dumpLength, &ApciCodec::frameLogTextFromPayload};
    } else {  // a name too long for the payload: the text itself
        dumpLength = ApciCodec::frameLogText(info.name.c_str(), "] RX frame: ", frame, size, dump, CAP);
        lines[0] = {dump, dumpLength, nullptr};
    }
    // "[%s] Received I frame and local recived frame sequence no %d", cut as the logger cuts.
    static constexpr char TAIL[] = "] Received I frame and local recived frame sequence no ";
    char line[Logger::MAX_LOG_LENGTH];
    std::size_t n = append(line, 0, CAP, "[", 1);
    n = append(line, n, CAP, info.name.c_str(), std::strlen(info.name.c_str()));
    n = append(line, n, CAP, TAIL, sizeof TAIL - 1);
    char digits[8];
    char* p = digits + sizeof digits;
    unsigned v = recvSeq;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    n = append(line, n, CAP, p, static_cast<std::size_t>(digits + sizeof digits - p));
    lines[1] = {line, n, nullptr};
    Logger::logLinesAt(Logger::DEBUG, received, lines, 2);
}
