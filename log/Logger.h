// Process-wide asynchronous logger: callers format into a fixed-size record
// that is copied into a preallocated ring of 8192 slots; one logging thread
// writes the lines to standard output.
//
// Line: "[%Y-%m-%d %H:%M:%S] [IEC104Master] [LEVEL] [TID:<id>] <text>", local
// time, coloured by level only when standard output is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace Logger {

enum Level : int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

constexpr const char* MODULE_NAME = "IEC104Master";
constexpr std::size_t MAX_QUEUE_SIZE = 8192;  // ring slots; one always stays free
constexpr std::size_t MAX_LOG_LENGTH = 512;   // text buffer, terminating zero included
// The most slots setQueueSize takes.
constexpr std::size_t MAX_QUEUE_SIZE_LIMIT = std::size_t(1) << 18;

// Builds a line's text from what its caller queued (`length` octets at
// `payload`), when the logging thread writes it: at most `cap` characters
// into `out`, no terminator; returns the characters written. It must give
// the text the caller would otherwise have queued, and must not fail.
using TextExpander = std::size_t (*)(const char* payload, std::size_t length, char* out, std::size_t cap);

struct LogMessage {
    Level level;
    // Set: `text` holds `payloadLength` octets that `expand` turns into the text.
    uint16_t payloadLength;
    char text[MAX_LOG_LENGTH];
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;
    TextExpander expand;

    // Leaves level and text alone: log() fills them, and zeroing 512 bytes
    // per call would be wasted work on the caller's path.
    LogMessage() : payloadLength(0), threadId(), timestamp(), expand(nullptr) {}
};

// One line of logLinesAt: `length` characters of text, or, with `expand`
// set, `length` octets of payload (at most MAX_LOG_LENGTH) it expands.
struct QueuedLine {
    const char* data;
    std::size_t length;
    TextExpander expand;
};

// Formats and queues one message; drops it when the queue is full or the
// level is below the threshold. Never waits for output. Callable from any
// thread at any time, also before init() and after shutdown().
void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Queues `length` characters of `text` as they are, without formatting, as
// log(level, "%s", text) would (cut to MAX_LOG_LENGTH - 1 characters, and at
// a zero character): for callers that build a long line in one pass.
void logText(Level level, const char* text, std::size_t length);
// log and logText with a time stamp the caller has read: for the lines of one
// event (a received frame) that are logged within microseconds of it.
void logAt(Level level, std::chrono::system_clock::time_point when, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logTextAt(Level level, std::chrono::system_clock::time_point when, const char* text, std::size_t length);
// Several lines of one event at once, in order, as that many logTextAt calls
// in a row would queue them (each cut as logTextAt cuts it, the newest
// dropped first when the ring is full), for one lock instead of `count`.
void logTextsAt(Level level, std::chrono::system_clock::time_point when, const char* const* texts,
                const std::size_t* lengths, std::size_t count);
// As logTextsAt, for lines of which some have their text built by the
// logging thread (a long line the caller can queue more cheaply as the data
// it is made of). Filtering, order, drops and time stamps are those of the
// same lines queued as text.
void logLinesAt(Level level, std::chrono::system_clock::time_point when, const QueuedLine* lines, std::size_t count);
// false when lines of this level are filtered out: a caller may then skip building them.
bool enabled(Level level);
void setLevel(Level level);
// The ring's number of slots (at most one fewer messages wait): MAX_QUEUE_SIZE
// unless set otherwise. Takes a power of two from MAX_QUEUE_SIZE to
// MAX_QUEUE_SIZE_LIMIT, while the logging thread is stopped and nothing is
// queued; false (the size stays) otherwise. A larger ring is its own mapping,
// resident only as far as messages fill it.
bool setQueueSize(std::size_t slots);
std::size_t queueSize();
// Starts the logging thread and returns once it is ready; messages queued
// while it was stopped are written first. Does nothing if it already runs.
void init();
// Writes everything queued so far, then ends the logging thread.
void shutdown();
// Messages lost because the queue was full, since the program started. The
// logging thread reports them as "Log queue full: N messages dropped" at
// WARN, at most once per 10 s while messages are dropped and at shutdown.
uint64_t droppedCount();

// Internal pieces, exposed for the logging thread and tests.
// false when the queue is full (the message is dropped and counted).
bool enqueue(const LogMessage& message);
// Takes the oldest queued message; false when the queue is empty, and also
// while the logging thread runs (it alone takes messages then).
bool dequeue(LogMessage& message);
const char* levelToStr(Level level);
const char* colorFor(Level level);
void loggingThreadFunc();

}  // namespace Logger
