/*
 * Keeps one connection's state, counters and last error readable from other threads while the
 * connection runs. State and start time share one atomic word, and the counters are independent
 * atomics. The error text sits behind a sequence count: recordErrorAt makes it odd, copies, then
 * makes it even, and lastError retries until it has read an unchanged even count. fill gathers
 * everything into the host's struct.
 */
#include "iec104/ConnectionStatus.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "IEC104MasterPlugin.h"

namespace {

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Copies a std::string into a fixed text field, cut to fit, NUL-terminated.
template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
    // One octet is kept for the terminator, and the rest of the field is zeroed so nothing from
    // its earlier contents shows through.
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

}  // namespace

ConnectionStatus::ConnectionStatus(std::string name, std::string address, uint32_t portNumber, int32_t id,
                                   uint16_t common)
    : connectionName(std::move(name)),
      ipAddress(std::move(address)),
      port(portNumber),
      masterId(id),
      commonAddress(common),
      stateAndSince(static_cast<uint64_t>(wallClockMs()) << 8 | static_cast<uint8_t>(State::NotStarted)) {}

// The load and the store are separate steps, so this relies on one thread setting the state.
// Example: Connected (2) at 1000 ms is stored as 1000 * 256 + 2 = 256002; the low 8 bits give 2
// back, the shift gives 1000.
void ConnectionStatus::setState(State next, int64_t nowMs) {
    const uint64_t current = stateAndSince.load(std::memory_order_relaxed);
    if ((current & 0xFF) == static_cast<uint8_t>(next)) return;
    stateAndSince.store(static_cast<uint64_t>(nowMs) << 8 | static_cast<uint8_t>(next), std::memory_order_relaxed);
}

void ConnectionStatus::setState(State next) {
    // Saves reading the clock when nothing changes.
    if (state() == next) return;
    setState(next, wallClockMs());
}

ConnectionStatus::State ConnectionStatus::state() const {
    return static_cast<State>(stateAndSince.load(std::memory_order_relaxed) & 0xFF);
}

int64_t ConnectionStatus::stateSinceMs() const {
    return static_cast<int64_t>(stateAndSince.load(std::memory_order_relaxed) >> 8);
}

void ConnectionStatus::recordError(const char* text) { recordErrorAt(text, wallClockMs()); }

void ConnectionStatus::recordErrorAt(const char* text, int64_t nowMs) {
    // The union lets the text be stored as whole words: 256 octets make 32. It starts zeroed and
    // the copy stops one short, so the last octet stays NUL. A null text is recorded as empty.
    union {
        char chars[ERROR_TEXT_SIZE];
        uint64_t words[ERROR_WORDS];
    } copy{};
    std::strncpy(copy.chars, text != nullptr ? text : "", ERROR_TEXT_SIZE - 1);
    // The reason alone: a log format's line end and the space before it are
    // not part of it.
    for (std::size_t n = std::strlen(copy.chars); n > 0 && std::isspace(static_cast<unsigned char>(copy.chars[n - 1]));)
        copy.chars[--n] = '\0';

    // Writers take turns here, so the count can be read relaxed: it changes only under this lock.
    // One write takes it from 4 to 5 and then to 6.
    std::lock_guard<std::mutex> lock(errorWriters);
    const uint32_t sequence = errorSequence.load(std::memory_order_relaxed);
    errorSequence.store(sequence + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new word also sees the odd count.
    for (std::size_t i = 0; i < ERROR_WORDS; ++i) errorWords[i].store(copy.words[i], std::memory_order_release);
    errorMs.store(nowMs, std::memory_order_release);
    errorSequence.store(sequence + 2, std::memory_order_release);
}

void ConnectionStatus::recordErrorf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vrecordErrorf(format, args);
    va_end(args);
}

void ConnectionStatus::vrecordErrorf(const char* format, va_list args) {
    char text[ERROR_TEXT_SIZE];
    // Longer messages are cut to the buffer, terminator included.
    std::vsnprintf(text, sizeof text, format, args);
    recordError(text);
}

int64_t ConnectionStatus::lastError(char* text, std::size_t size) const {
    union {
        char chars[ERROR_TEXT_SIZE];
        uint64_t words[ERROR_WORDS];
    } copy;
    int64_t when;
    for (;;) {
        const uint32_t before = errorSequence.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        for (std::size_t i = 0; i < ERROR_WORDS; ++i) copy.words[i] = errorWords[i].load(std::memory_order_acquire);
        when = errorMs.load(std::memory_order_acquire);
        // The acquire loads above keep this check after the copy. A reader that began at 4 and
        // finds 5 or 6 here may hold mixed text and starts over.
        if (errorSequence.load(std::memory_order_relaxed) == before) break;
    }
    // With size 0 the text is not touched and only the time is returned.
    if (size > 0) {
        copy.chars[ERROR_TEXT_SIZE - 1] = '\0';
        const std::size_t n = std::strlen(copy.chars) < size - 1 ? std::strlen(copy.chars) : size - 1;
        std::memcpy(text, copy.chars, n);
        std::memset(text + n, 0, size - n);
    }
    return when;
}

void ConnectionStatus::fill(IEC104ConnectionStatus& out) const {
    copyText(out.name, connectionName);
    copyText(out.address, ipAddress);
    out.port = port;
    out.master_id = masterId;
    out.common_address = commonAddress;
    // Loaded once, so state and start time match; the counters below are read one by one and may
    // be moments apart.
    const uint64_t current = stateAndSince.load(std::memory_order_relaxed);
    out.state = static_cast<int32_t>(current & 0xFF);
    out.state_since_ms = static_cast<int64_t>(current >> 8);
    out.connections_made = connectionsMade.load(std::memory_order_relaxed);
    out.links_lost = linksLost.load(std::memory_order_relaxed);
    out.i_frames_received = iFramesReceived.load(std::memory_order_relaxed);
    out.i_frames_sent = iFramesSent.load(std::memory_order_relaxed);
    out.sequence_errors = sequenceErrors.load(std::memory_order_relaxed);
    out.t1_expiries = t1Expiries.load(std::memory_order_relaxed);
    out.last_error_ms = lastError(out.last_error, sizeof out.last_error);
}
