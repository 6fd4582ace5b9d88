#include "log/Logger.h"

#include "log/DropReport.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>

namespace Logger {

namespace {

static_assert((MAX_QUEUE_SIZE & (MAX_QUEUE_SIZE - 1)) == 0, "ring size must be a power of two");
constexpr std::size_t MAX_TEXT = MAX_LOG_LENGTH - 1;
// Pause after each batch, the longest a line waits behind a busy one: far
// below the time callers need to fill the ring at any realistic rate.
constexpr std::chrono::microseconds BATCH_NAP{500};
constexpr uint64_t NAP_BELOW_BATCH = MAX_QUEUE_SIZE / 16;

// Objects the logging thread may still be using when static destructors run
// (a host that exits without stopping the driver). They are never destroyed:
// destroying a joinable std::thread would terminate the process.
template <class T>
class Immortal {
public:
    Immortal() { new (storage_) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// A queued message in the ring: this header, then its text (`length`
// characters and a terminating zero) or, with `expand` set, `length` octets
// of payload. A message takes only the room its text needs, so a burst of
// short lines occupies a fraction of what 8192 full-size records would.
struct Record {
    Level level;
    uint16_t length;
    TextExpander expand;
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;
    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};
static_assert(std::is_trivially_copyable<Record>::value && std::is_trivially_destructible<Record>::value,
              "records are used without construction");
constexpr std::size_t roundUp(std::size_t n) { return (n + alignof(Record) - 1) & ~(alignof(Record) - 1); }
inline std::size_t recordSize(std::size_t length, bool payload) {
    return roundUp(sizeof(Record) + length + (payload ? 0 : 1));
}
constexpr std::size_t MAX_RECORD = roundUp(sizeof(Record) + MAX_LOG_LENGTH);
// The queue holds at most MAX_QUEUE_SIZE - 1 messages; their records lie
// one after another, a record that would not fit before the end going to
// the start instead. With room for two records more than the queue can hold,
// a message that finds a free slot always finds room for its record: the
// count, not the octets, decides what is dropped.
// Whole pages: a release of the ring's pages never reaches past its end.
constexpr std::size_t RING_PAGE = 4096;
constexpr std::size_t ringBytesFor(std::size_t slots) {
    return ((slots + 2) * MAX_RECORD + RING_PAGE - 1) & ~(RING_PAGE - 1);
}
constexpr std::size_t RING_BYTES = ringBytesFor(MAX_QUEUE_SIZE);

// The records, as zero-filled static storage that no constructor runs over:
// a page of it becomes resident only once a message is written there. With
// the rewind below, the ring occupies memory in proportion to the longest
// backlog's text, not to its 4.5 MB.
alignas(RING_PAGE) unsigned char ringStorage[RING_BYTES];
// Where the record of each queue slot starts in ringStorage. Written under
// cvMutex before the slot is published through qHead.
uint32_t recordOffset[MAX_QUEUE_SIZE];
static_assert(ringBytesFor(MAX_QUEUE_SIZE_LIMIT) <= UINT32_MAX, "record offsets are 32 bits");

// The ring in use: the static storage above, or with a larger queue size
// (setQueueSize) a mapping of its own whose untouched pages stay unresident.
// Changed only while the logging thread is stopped and nothing is queued,
// under lifecycleMutex and cvMutex; callers read it under cvMutex, the
// logging thread only while it runs.
struct Ring {
    unsigned char* bytes;
    uint32_t* offsets;
    uint64_t mask;     // slots - 1
    std::size_t size;  // octets of `bytes`
};
Ring ring{ringStorage, recordOffset, MAX_QUEUE_SIZE - 1, RING_BYTES};
// ring.bytes for the callers' prefetch hint, read without the lock.
std::atomic<unsigned char*> ringHint{ringStorage};
inline Record& recordAt(std::size_t offset) { return *reinterpret_cast<Record*>(ring.bytes + offset); }
inline const Record& recordOf(uint64_t index) { return recordAt(ring.offsets[index]); }
// Written by the logging thread only: kept off the cache lines callers write.
alignas(64) std::atomic<uint64_t> qTail{0};
// Callers take it on every call; kept off the logging thread's line too.
alignas(64) std::mutex cvMutex;
std::atomic<uint64_t> qHead{0};
// Where the next record goes. Written under cvMutex; read without it only
// as a prefetch hint.
std::atomic<std::size_t> byteHead{0};
// Guarded by cvMutex. True only while the logging thread is blocked on cv:
// then a caller must wake it; while the thread is busy or napping, callers
// skip the futex call.
bool consumerWaiting = false;
// Guarded by cvMutex: octets [0, bytesTouched) of the ring may have been
// written since its pages were last given back.
std::size_t bytesTouched = 0;
// Octets whose pages stay resident when the ring is empty: the lines of a
// quiet driver come one by one and never get further.
constexpr std::size_t BYTES_KEPT = 64 * 1024;
// How long the ring stays empty before the pages of a burst are given back.
constexpr std::chrono::seconds RELEASE_AFTER{1};
std::atomic<Level> globalLevel{DEBUG};
std::atomic<uint64_t> dropped{0};
Immortal<std::condition_variable> cvStorage;
std::atomic<bool> running{false};
Immortal<std::thread> logThreadStorage;
std::atomic<bool> threadReady{false};
// Serialises init() and shutdown() against each other.
std::mutex lifecycleMutex;

std::condition_variable& cv() { return cvStorage.get(); }
std::thread& logThread() { return logThreadStorage.get(); }

// With cvMutex held: where a record of `size` octets can go without
// overlapping a queued record that the logging thread may still read, or
// ring.size when there is no room (never, while a queue slot is free).
std::size_t placeRecord(std::size_t size, uint64_t head, uint64_t tail) {
    const std::size_t at = byteHead.load(std::memory_order_relaxed);
    if (head == tail) return ring.size - at >= size ? at : 0;
    const std::size_t oldest = ring.offsets[tail];
    if (at >= oldest) {
        if (ring.size - at >= size) return at;
        return size <= oldest ? 0 : ring.size;
    }
    return oldest - at >= size ? at : ring.size;
}

// With cvMutex held: one message into the ring, or dropped (counted) when
// the queue is full. `text` is `len` characters (len <= MAX_TEXT), of which
// only that part is copied, or with `expand` set a payload of `len` octets
// (len <= MAX_LOG_LENGTH) for it.
bool enqueueLocked(Level level, std::thread::id threadId, std::chrono::system_clock::time_point timestamp,
                   const char* text, std::size_t len, TextExpander expand = nullptr) {
    const uint64_t head = qHead.load(std::memory_order_relaxed);
    const uint64_t next = (head + 1) & ring.mask;
    const uint64_t tail = qTail.load(std::memory_order_acquire);
    const std::size_t size = recordSize(len, expand != nullptr);
    const std::size_t at = next == tail ? ring.size : placeRecord(size, head, tail);
    if (at == ring.size) {
        // Full: the newest message is dropped, queued ones are kept.
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Record& r = recordAt(at);
    r.level = level;
    r.length = static_cast<uint16_t>(len);
    r.expand = expand;
    r.threadId = threadId;
    r.timestamp = timestamp;
    std::memcpy(r.data(), text, len);
    if (!expand) r.data()[len] = '\0';
    ring.offsets[head] = static_cast<uint32_t>(at);
    byteHead.store(at + size, std::memory_order_relaxed);
    if (at + size > bytesTouched) bytesTouched = at + size;
    qHead.store(next, std::memory_order_release);
    return true;
}

// With cvMutex held, after queueing: whether the logging thread is to be woken.
bool takeWake() {
    const bool wake = consumerWaiting;
    consumerWaiting = false;
    return wake;
}

bool enqueueText(Level level, std::thread::id threadId, std::chrono::system_clock::time_point timestamp,
                 const char* text, std::size_t len) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        if (!enqueueLocked(level, threadId, timestamp, text, len)) return false;
        wake = takeWake();
    }
    if (wake) cv().notify_one();
    return true;
}

bool enqueueText(const LogMessage& message, std::size_t len) {
    return enqueueText(message.level, message.threadId, message.timestamp, message.text, len);
}

// The slot the next message will most likely fill was last read on the
// logging thread's core; fetch it for writing while the caller prepares its text.
inline void prefetchHeadSlot() {
    const unsigned char* at = ringHint.load(std::memory_order_relaxed) + byteHead.load(std::memory_order_relaxed);
    __builtin_prefetch(at, 1);
    __builtin_prefetch(at + 64, 1);
}

// ---- The caller's text ----

// printf for the plain conversions the driver's messages use (%s, %d, %u,
// %ld, %lu, %zu and %%, without flags, width or precision), written straight
// into `out` and cut after `cap` characters as vsnprintf would cut it.
// Returns false, having written nothing that counts, for any other format,
// which then goes to vsnprintf: the text is the same either way, this path
// only skips vsnprintf's set-up on every call.
class PlainFormat {
public:
    PlainFormat(char* out, std::size_t cap) : out_(out), cap_(cap) {}

    bool run(const char* f, va_list args) {
        for (;;) {
            const char* pct = std::strchr(f, '%');
            if (pct == nullptr) {
                put(f, std::strlen(f));
                return true;
            }
            put(f, static_cast<std::size_t>(pct - f));
            f = pct + 1;
            switch (*f++) {
                case 's': {
                    const char* s = va_arg(args, const char*);
                    if (s == nullptr) return false;  // vsnprintf's own spelling of a null string
                    put(s, std::strlen(s));
                    break;
                }
                case 'd': putSigned(va_arg(args, int)); break;
                case 'u': putUnsigned(va_arg(args, unsigned)); break;
                case 'l':
                    if (*f == 'd') putSigned(va_arg(args, long));
                    else if (*f == 'u') putUnsigned(va_arg(args, unsigned long));
                    else return false;
                    ++f;
                    break;
                case 'z':
                    if (*f != 'u') return false;
                    putUnsigned(va_arg(args, std::size_t));
                    ++f;
                    break;
                case '%': put("%", 1); break;
                default: return false;
            }
        }
    }
    std::size_t length() const { return len_; }

private:
    void put(const char* s, std::size_t n) {
        if (n > cap_ - len_) n = cap_ - len_;
        std::memcpy(out_ + len_, s, n);
        len_ += n;
    }
    void putUnsigned(unsigned long long v, bool negative = false) {
        char digits[24];
        char* p = digits + sizeof digits;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative) *--p = '-';
        put(p, static_cast<std::size_t>(digits + sizeof digits - p));
    }
    void putSigned(long long v) {
        // Negated as unsigned, so the most negative value needs no special case.
        if (v < 0) putUnsigned(0ull - static_cast<unsigned long long>(v), true);
        else putUnsigned(static_cast<unsigned long long>(v));
    }

    char* out_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

// ---- Line formatting, used by the logging thread only ----

constexpr const char* RESET = "\x1b[0m";
constexpr std::size_t TIME_TEXT_SIZE = 64;
constexpr std::size_t TID_TEXT_SIZE = 48;
// Longest line: colour, time and module, level, "] [TID:", thread id, "] ",
// text, reset, newline.
constexpr std::size_t MAX_LINE = 5 + TIME_TEXT_SIZE + 5 + 7 + TID_TEXT_SIZE + 2 + MAX_TEXT + 4 + 1;

struct TimeCache {
    bool valid = false;
    std::time_t second = 0;
    std::size_t len = 0;
    char text[TIME_TEXT_SIZE] = {};  // "[YYYY-mm-dd HH:MM:SS] [IEC104Master] ["
};

struct ThreadIdEntry {
    bool valid = false;
    std::thread::id id;
    std::size_t len = 0;
    char text[TID_TEXT_SIZE] = {};
};

// Thread ids are printed the way the standard library prints them; the
// result is kept per id so the stream is used once per thread, not per line.
class ThreadIdCache {
public:
    const ThreadIdEntry& lookup(std::thread::id id) {
        // Lines come in runs from one thread (a frame's lines, a burst): the
        // entry of the previous line first, without hashing.
        if (last_ != nullptr && last_->id == id) return *last_;
        ThreadIdEntry& e = entries_[std::hash<std::thread::id>()(id) % SIZE];
        last_ = &e;
        if (!e.valid || e.id != id) {
            std::ostringstream os;
            os << id;
            const std::string s = os.str();
            e.len = std::min(s.size(), sizeof(e.text));
            std::memcpy(e.text, s.data(), e.len);
            e.id = id;
            e.valid = true;
        }
        return e;
    }

private:
    static constexpr std::size_t SIZE = 64;
    ThreadIdEntry entries_[SIZE];
    const ThreadIdEntry* last_ = nullptr;  // valid: entries are only ever overwritten with their new id
};

struct Writer {
    TimeCache time;
    ThreadIdCache tids;
    char out[64 * 1024];
};

// One instance: only one logging thread runs at a time.
Writer writer;

inline char* put(char* p, const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}
inline char* put(char* p, const char* s) { return put(p, s, std::strlen(s)); }

// Writes one complete line at `dst` and returns its length (<= MAX_LINE).
std::size_t formatLineAt(Writer& w, const Record& m, const char* data, bool colour, char* dst) {
    char* p = dst;
    if (colour) p = put(p, colorFor(m.level));

    const std::time_t sec =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(m.timestamp));
    if (!w.time.valid || w.time.second != sec) {
        std::tm tm{};
        localtime_r(&sec, &tm);
        char stamp[40];
        std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
        w.time.len = static_cast<std::size_t>(std::snprintf(w.time.text, sizeof(w.time.text), "[%.*s] [%s] [",
                                                            static_cast<int>(n), stamp, MODULE_NAME));
        w.time.len = std::min(w.time.len, sizeof(w.time.text) - 1);
        w.time.second = sec;
        w.time.valid = true;
    }
    p = put(p, w.time.text, w.time.len);
    p = put(p, levelToStr(m.level));
    p = put(p, "] [TID:", 7);
    const ThreadIdEntry& tid = w.tids.lookup(m.threadId);
    p = put(p, tid.text, tid.len);
    p = put(p, "] ", 2);
    if (m.expand)
        p += m.expand(data, m.length, p, MAX_TEXT);
    else  // up to a zero the caller's text may hold
        p = put(p, data, strnlen(data, m.length));
    if (colour && *colorFor(m.level) != '\0') p = put(p, RESET);
    *p++ = '\n';
    return static_cast<std::size_t>(p - dst);
}

// Slots were written on the callers' cores; asking for the next ones early
// hides most of that transfer (a hint only). Only queued slots: their offsets are set.
constexpr uint64_t PREFETCH_AHEAD = 4;
inline void prefetchSlot(uint64_t index) {
    const unsigned char* at = ring.bytes + ring.offsets[index];
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 128);
}

// Writes the claimed slots [from, to). Slots are handed back to producers as
// soon as their lines are formatted, before the (possibly slow) write.
void writeRange(uint64_t from, uint64_t to) {
    Writer& w = writer;
    const bool colour = isatty(fileno(stdout)) == 1;
    std::size_t used = 0;
    const uint64_t mask = ring.mask;
    for (uint64_t i = from; i != to; i = (i + 1) & mask) {
        if (sizeof(w.out) - used < MAX_LINE) {
            qTail.store(i, std::memory_order_release);
            std::fwrite(w.out, 1, used, stdout);
            used = 0;
        }
        if (((to - i) & mask) > PREFETCH_AHEAD) prefetchSlot((i + PREFETCH_AHEAD) & mask);
        const Record& r = recordOf(i);
        used += formatLineAt(w, r, r.data(), colour, w.out + used);
    }
    qTail.store(to, std::memory_order_release);
    if (used > 0) std::fwrite(w.out, 1, used, stdout);
    std::fflush(stdout);
}

// Says at WARN how many messages the full ring dropped (see DropReport).
// Written by the logging thread itself, not queued: the ring may still be full.
DropReport dropReport;

void reportDrops(bool final) {
    const uint64_t count = dropReport.due(dropped.load(std::memory_order_relaxed), DropReport::Clock::now(), final);
    if (count == 0 || globalLevel.load() > WARN) return;
    Record m{};
    m.level = WARN;
    m.threadId = std::this_thread::get_id();
    m.timestamp = std::chrono::system_clock::now();
    char text[64];
    const int len = std::snprintf(text, sizeof text, "Log queue full: %llu messages dropped", static_cast<unsigned long long>(count));
    m.length = static_cast<uint16_t>(std::min<std::size_t>(len < 0 ? 0 : static_cast<std::size_t>(len), sizeof text - 1));
    const std::size_t n = formatLineAt(writer, m, text, isatty(fileno(stdout)) == 1, writer.out);
    std::fwrite(writer.out, 1, n, stdout);
    std::fflush(stdout);
}

}  // namespace

namespace {

void vlogAt(Level level, std::chrono::system_clock::time_point when, const char* format, va_list args) {
    prefetchHeadSlot();
    LogMessage message;
    message.level = level;
    message.threadId = std::this_thread::get_id();
    message.timestamp = when;
    va_list plainArgs;
    va_copy(plainArgs, args);
    PlainFormat plain(message.text, MAX_TEXT);
    std::size_t len;
    if (plain.run(format, plainArgs)) {
        len = plain.length();
    } else {
        const int n = std::vsnprintf(message.text, MAX_LOG_LENGTH, format, args);
        len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), MAX_TEXT);
    }
    va_end(plainArgs);
    enqueueText(message, len);
}

}  // namespace

void log(Level level, const char* format, ...) {
    if (globalLevel.load() > level) return;
    va_list args;
    va_start(args, format);
    vlogAt(level, std::chrono::system_clock::now(), format, args);
    va_end(args);
}

void logAt(Level level, std::chrono::system_clock::time_point when, const char* format, ...) {
    if (globalLevel.load() > level) return;
    va_list args;
    va_start(args, format);
    vlogAt(level, when, format, args);
    va_end(args);
}

void logText(Level level, const char* text, std::size_t length) {
    if (globalLevel.load() > level) return;
    logTextAt(level, std::chrono::system_clock::now(), text, length);
}

void logTextAt(Level level, std::chrono::system_clock::time_point when, const char* text, std::size_t length) {
    if (globalLevel.load() > level) return;
    prefetchHeadSlot();
    // What vsnprintf with MAX_LOG_LENGTH would keep of it.
    enqueueText(level, std::this_thread::get_id(), when, text, strnlen(text, std::min(length, MAX_TEXT)));
}

// Queues count lines of one thread under one lock, in order; enqueueOne(self,
// i) queues the i-th and says whether it was taken.
template <typename EnqueueOne>
void enqueueBatch(std::size_t count, EnqueueOne enqueueOne) {
    prefetchHeadSlot();
    const std::thread::id self = std::this_thread::get_id();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        bool queued = false;
        for (std::size_t i = 0; i < count; ++i) queued |= enqueueOne(self, i);
        if (queued) wake = takeWake();
    }
    if (wake) cv().notify_one();
}

void logTextsAt(Level level, std::chrono::system_clock::time_point when, const char* const* texts,
                const std::size_t* lengths, std::size_t count) {
    if (globalLevel.load() > level || count == 0) return;
    enqueueBatch(count, [&](std::thread::id self, std::size_t i) {
        return enqueueLocked(level, self, when, texts[i], strnlen(texts[i], std::min(lengths[i], MAX_TEXT)));
    });
}

void logLinesAt(Level level, std::chrono::system_clock::time_point when, const QueuedLine* lines, std::size_t count) {
    if (globalLevel.load() > level || count == 0) return;
    enqueueBatch(count, [&](std::thread::id self, std::size_t i) {
        const QueuedLine& l = lines[i];
        if (l.expand) return enqueueLocked(level, self, when, l.data, std::min(l.length, MAX_LOG_LENGTH), l.expand);
        return enqueueLocked(level, self, when, l.data, strnlen(l.data, std::min(l.length, MAX_TEXT)));
    });
}

bool enabled(Level level) { return globalLevel.load() <= level; }

void setLevel(Level level) { globalLevel.store(level); }

uint64_t droppedCount() { return dropped.load(std::memory_order_relaxed); }

bool enqueue(const LogMessage& message) { return enqueueText(message, strnlen(message.text, MAX_TEXT)); }

bool dequeue(LogMessage& message) {
    // The logging thread reads claimed slots without the lock; a second
    // consumer beside it would let callers overwrite them. While it exists
    // (or is being started or stopped) nothing is taken.
    std::unique_lock<std::mutex> life(lifecycleMutex, std::try_to_lock);
    if (!life.owns_lock() || logThread().joinable()) return false;
    std::lock_guard<std::mutex> lock(cvMutex);
    const uint64_t tail = qTail.load(std::memory_order_relaxed);
    if (tail == qHead.load(std::memory_order_acquire)) return false;
    const Record& r = recordOf(tail);
    message.level = r.level;
    message.threadId = r.threadId;
    message.timestamp = r.timestamp;
    message.expand = nullptr;
    message.payloadLength = 0;
    // A payload is handed out as the text it stands for.
    const std::size_t n = r.expand ? r.expand(r.data(), r.length, message.text, MAX_TEXT)
                                   : strnlen(r.data(), r.length);
    if (!r.expand) std::memcpy(message.text, r.data(), n);
    message.text[n] = '\0';
    qTail.store((tail + 1) & ring.mask, std::memory_order_release);
    return true;
}

const char* levelToStr(Level level) {
    switch (level) {
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARN: return "WARN";
        case ERROR: return "ERROR";
    }
    return "UNK";
}

const char* colorFor(Level level) {
    switch (level) {
        case DEBUG: return "\x1b[36m";
        case INFO: return "\x1b[32m";
        case WARN: return "\x1b[33m";
        case ERROR: return "\x1b[31m";
    }
    return "";
}

// With cvMutex held and the ring empty (everything queued has been
// formatted): the next message goes into the first slot again, so the slots
// in use stay the same few pages.
static void rewindEmptyRing() {
    qTail.store(0, std::memory_order_relaxed);
    qHead.store(0, std::memory_order_relaxed);
    byteHead.store(0, std::memory_order_relaxed);
}

// With cvMutex held, the ring empty and rewound, and nothing queued for a
// while: the pages a burst filled go back to the system (zero-filled again
// on the next write, like storage never touched). Not done at every
// emptying: in a steady stream each page would then fault in again. No
// caller writes a slot meanwhile: they do so only under cvMutex.
static void releaseRingPages() {
    if (bytesTouched <= BYTES_KEPT) return;
    constexpr uintptr_t PAGE = RING_PAGE;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(ring.bytes) + BYTES_KEPT + PAGE - 1) & ~(PAGE - 1);
    // Up to the end of the page the last record ends in: the storage is
    // whole pages, so this never reaches past it.
    const uintptr_t to = (reinterpret_cast<uintptr_t>(ring.bytes) + bytesTouched + PAGE - 1) & ~(PAGE - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    bytesTouched = BYTES_KEPT;
}

void loggingThreadFunc() {
    // Named for top -H and /proc: a busy or blocked logging thread is easy to tell apart.
    pthread_setname_np(pthread_self(), "iec104-log");
    // The time zone is not read again here: the driver's start does that in
    // the host's thread (see IEC60870_5_104_Master::start).
    writer.time.valid = false;

    {
        std::lock_guard<std::mutex> lock(cvMutex);
        threadReady.store(true);
    }
    cv().notify_all();
    for (;;) {
        std::unique_lock<std::mutex> lock(cvMutex);
        while (running.load() && qHead.load(std::memory_order_acquire) == qTail.load(std::memory_order_relaxed)) {
            rewindEmptyRing();
            consumerWaiting = true;
            if (bytesTouched <= BYTES_KEPT) {
                cv().wait(lock);
            } else if (cv().wait_for(lock, RELEASE_AFTER) == std::cv_status::timeout && running.load() &&
                       qHead.load(std::memory_order_acquire) == qTail.load(std::memory_order_relaxed)) {
                releaseRingPages();
            }
        }
        consumerWaiting = false;
        // Take the waiting slots, then format and write without the lock:
        // callers never wait for output. A stop request seen here covers
        // everything queued before it.
        const bool stop = !running.load();
        const uint64_t head = qHead.load(std::memory_order_acquire);
        const uint64_t tail = qTail.load(std::memory_order_relaxed);
        lock.unlock();
        writeRange(tail, head);
        reportDrops(stop);
        if (stop) break;
        // Lines come in bursts (a dump per received frame). While this thread
        // naps, consumerWaiting stays false, so the next callers queue
        // without a futex wake each. After a large batch more is likely
        // already waiting and the ring is what needs room: no nap.
        if (((head - tail) & ring.mask) < NAP_BELOW_BATCH) std::this_thread::sleep_for(BATCH_NAP);
    }
}

bool setQueueSize(std::size_t slots) {
    if (slots < MAX_QUEUE_SIZE || slots > MAX_QUEUE_SIZE_LIMIT || (slots & (slots - 1)) != 0) return false;
    std::lock_guard<std::mutex> life(lifecycleMutex);
    if (logThread().joinable()) return slots == ring.mask + 1;
    std::lock_guard<std::mutex> lock(cvMutex);
    if (slots == ring.mask + 1) return true;
    if (qHead.load(std::memory_order_relaxed) != qTail.load(std::memory_order_relaxed)) return false;
    Ring next{ringStorage, recordOffset, MAX_QUEUE_SIZE - 1, RING_BYTES};
    if (slots != MAX_QUEUE_SIZE) {
        const std::size_t bytes = ringBytesFor(slots);
        void* map = mmap(nullptr, bytes + slots * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) return false;
        next = Ring{static_cast<unsigned char*>(map), reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(map) + bytes),
                    slots - 1, bytes};
    }
    // Nothing is queued and no logging thread reads the old ring: it can go.
    if (ring.bytes != ringStorage) munmap(ring.bytes, ring.size + (ring.mask + 1) * sizeof(uint32_t));
    else if (bytesTouched > 0) madvise(ringStorage, RING_BYTES, MADV_DONTNEED);
    ring = next;
    ringHint.store(ring.bytes, std::memory_order_relaxed);
    qHead.store(0, std::memory_order_relaxed);
    qTail.store(0, std::memory_order_relaxed);
    byteHead.store(0, std::memory_order_relaxed);
    bytesTouched = 0;
    return true;
}

std::size_t queueSize() {
    std::lock_guard<std::mutex> lock(cvMutex);
    return ring.mask + 1;
}

void init() {
    std::lock_guard<std::mutex> life(lifecycleMutex);
    if (logThread().joinable()) return;
    threadReady.store(false);
    running.store(true);
    try {
        logThread() = std::thread(loggingThreadFunc);
    } catch (const std::system_error&) {
        // Messages stay queued for a later init().
        running.store(false);
        std::fputs("[IEC104Master] logging thread could not be started\n", stderr);
        return;
    }
    while (!threadReady.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void shutdown() {
    std::lock_guard<std::mutex> life(lifecycleMutex);
    {
        // Under the mutex, so the stop cannot slip in between the thread's
        // check of `running` and its wait.
        std::lock_guard<std::mutex> lock(cvMutex);
        running.store(false);
    }
    cv().notify_all();
    if (logThread().joinable()) logThread().join();
}

}  // namespace Logger
