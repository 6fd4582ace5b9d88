// The first two lines of every received I-frame, the frame dump and the
// sequence line, built in one pass each and queued together with one lock.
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
    // "[%s] RX frame: %s\n" with the hex dump, as logFrame builds it.
    char dump[Logger::MAX_LOG_LENGTH];
    const std::size_t dumpLength = ApciCodec::frameLogText(info.name.c_str(), "] RX frame: ", frame, size, dump, CAP);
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
    const char* texts[] = {dump, line};
    const std::size_t lengths[] = {dumpLength, n};
    Logger::logTextsAt(Logger::DEBUG, received, texts, lengths, 2);
}
