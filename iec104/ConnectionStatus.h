// What one connection shows the host: its identity, link state, counters and
// last error. The connection thread writes it without ever waiting for a
// host thread; any thread reads it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct IEC104ConnectionStatus;

class ConnectionStatus {
public:
    enum class State : uint8_t { NotStarted = 0, Connecting = 1, Connected = 2, DataTransfer = 3 };
    static constexpr std::size_t ERROR_TEXT_SIZE = 256;

    ConnectionStatus(std::string name, std::string address, uint32_t port, int32_t masterId, uint16_t commonAddress);
    ConnectionStatus(const ConnectionStatus&) = delete;
    ConnectionStatus& operator=(const ConnectionStatus&) = delete;

    const std::string& name() const { return connectionName; }

    // A new state and the wall-clock time (ms since the epoch) it began; the
    // same state again changes nothing, so the time says since when it holds.
    void setState(State state, int64_t nowMs);
    void setState(State state);
    State state() const;
    int64_t stateSinceMs() const;

    void countConnectionMade() { bump(connectionsMade); }
    void countLinkLost() { bump(linksLost); }
    void countIFrameReceived() { bump(iFramesReceived); }
    void countIFrameSent() { bump(iFramesSent); }
    void countSequenceError() { bump(sequenceErrors); }
    void countT1Expiry() { bump(t1Expiries); }

    // Records `text` (cut to ERROR_TEXT_SIZE - 1 octets) as the last error,
    // stamped now. Any thread; writers queue behind each other, never behind a reader.
    void recordError(const char* text);
    void recordErrorAt(const char* text, int64_t nowMs);
    // printf-style recordError.
    void recordErrorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vrecordErrorf(const char* format, va_list args);
    // Copies the last error into text[0, size) (NUL-terminated) and returns its time, 0 = never.
    int64_t lastError(char* text, std::size_t size) const;

    // Fills every field of `out` except size and index.
    void fill(IEC104ConnectionStatus& out) const;

private:
    static void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    const std::string connectionName;
    const std::string ipAddress;
    const uint32_t port;
    const int32_t masterId;
    const uint16_t commonAddress;

    // State in the low 8 bits, its start time (ms) above: one load reads a consistent pair.
    std::atomic<uint64_t> stateAndSince;
    std::atomic<uint64_t> connectionsMade{0};
    std::atomic<uint64_t> linksLost{0};
    std::atomic<uint64_t> iFramesReceived{0};
    std::atomic<uint64_t> iFramesSent{0};
    std::atomic<uint64_t> sequenceErrors{0};
    std::atomic<uint64_t> t1Expiries{0};

    // The last error behind a sequence counter: odd while a writer copies,
    // a reader retries when the count moved under it. The text is kept in
    // atomic words, so a read racing a write is defined (and retried).
    static constexpr std::size_t ERROR_WORDS = ERROR_TEXT_SIZE / sizeof(uint64_t);
    std::mutex errorWriters;
    std::atomic<uint32_t> errorSequence{0};
    std::atomic<int64_t> errorMs{0};
    std::atomic<uint64_t> errorWords[ERROR_WORDS] = {};
};
