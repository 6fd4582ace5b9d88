// Process-wide asynchronous logger: callers format into a fixed-size record
// that is copied into a preallocated ring of 8192 slots; one logging thread
// writes the lines to standard output.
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

struct LogMessage {
    Level level;
    char text[MAX_LOG_LENGTH];
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;

    LogMessage() : threadId(), timestamp() {}
};

// Formats and queues one message; drops it when the queue is full or the
// level is below the threshold. Never waits for output.
void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setLevel(Level level);
// Starts the logging thread; returns once it is ready.
void init();
// Writes what is queued, then ends the logging thread.
void shutdown();

// Internal pieces, exposed for the logging thread and tests.
bool enqueue(const LogMessage& message);
bool dequeue(LogMessage& message);
const char* levelToStr(Level level);
const char* colorFor(Level level);
void loggingThreadFunc();

}  // namespace Logger
