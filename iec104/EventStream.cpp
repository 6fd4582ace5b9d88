#include "iec104/EventStream.h"

#include <cstring>
#include <new>
#include <thread>

#include "iec104/EventRingLayout.h"

EventStream g_eventStream;

EventStream::Ring::Ring(uint32_t capacity, uint64_t ringId)
    : mask(capacity - 1), id(ringId), lines(new Line[capacity]) {}

EventStream::~EventStream() {
    delete ring_.exchange(nullptr);
}

uint32_t EventStream::open(uint64_t capacity) {
    std::lock_guard<std::mutex> lock(openMutex_);
    if (Ring* ring = ring_.load()) {
        ++openers_;
        return static_cast<uint32_t>(ring->mask + 1);
    }
    uint32_t rounded = MIN_CAPACITY;
    while (rounded < capacity && rounded < MAX_CAPACITY) rounded *= 2;
    Ring* ring = new (std::nothrow) Ring(rounded, ++lastId_);
    if (ring == nullptr) return 0;
    openers_ = 1;
    ring_.store(ring);
    return rounded;
}

bool EventStream::close() {
    std::lock_guard<std::mutex> lock(openMutex_);
    Ring* ring = ring_.load();
    if (ring == nullptr) return false;
    if (--openers_ > 0) return true;
    ring_.store(nullptr);
    // A writer or reader that loaded the ring before the store above is
    // counted in inside_ (both sides use sequentially consistent order):
    // it finishes its copy, which takes a few stores per record.
    while (inside_.load() != 0) std::this_thread::yield();
    delete ring;
    return true;
}

uint64_t EventStream::claim(Ring& ring, uint64_t records, uint64_t lineCount, uint64_t& firstSeq) {
    uint64_t version = ring.claim.load(std::memory_order_relaxed);
    for (unsigned spins = 0;; ++spins) {
        // Another writer is inside for a few stores; a long wait means it was
        // preempted there, and the processor is better given away.
        if ((version & 1) == 0 &&
            ring.claim.compare_exchange_weak(version, version + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            break;
        if (spins > 64) std::this_thread::yield();
        version = ring.claim.load(std::memory_order_relaxed);
    }
    firstSeq = ring.nextSeq.load(std::memory_order_relaxed);
    const uint64_t first = ring.nextLine.load(std::memory_order_relaxed);
    ring.nextSeq.store(firstSeq + records, std::memory_order_relaxed);
    ring.nextLine.store(first + lineCount, std::memory_order_release);
    ring.claim.store(version + 2, std::memory_order_release);
    return first;
}

void EventStream::head(const Ring& ring, uint64_t& seq, uint64_t& line) {
    for (;;) {
        const uint64_t before = ring.claim.load(std::memory_order_acquire);
        seq = ring.nextSeq.load(std::memory_order_acquire);
        line = ring.nextLine.load(std::memory_order_acquire);
        if ((before & 1) == 0 && ring.claim.load(std::memory_order_relaxed) == before) return;
        std::this_thread::yield();
    }
}

__attribute__((always_inline)) inline void EventStream::writeLine(Ring& ring, uint64_t at, const uint64_t* words,
                                                                  std::size_t count, uint64_t state) {
    Line& line = ring.lines[at & ring.mask];
    if (__builtin_expect(at > ring.mask, 1)) {
        // The line one ring earlier must be whole first: its writer may have
        // been preempted while the ring went round, a few stores from done.
        const uint64_t earlier = at - (ring.mask + 1);
        uint64_t stamp = line.stamp.load(std::memory_order_acquire);
        while (__builtin_expect((stamp >> 2) != earlier || (stamp & 3) < BODY, 0)) {
            std::this_thread::yield();
            stamp = line.stamp.load(std::memory_order_acquire);
        }
    }
    line.stamp.store(at << 2 | WRITING, std::memory_order_relaxed);
    // Each word is stored with release order, so a reader that sees any of
    // them sees the WRITING stamp before it too and throws the copy away
    // (on x86 these are plain stores).
    if (count == eventring::LINE_WORDS) {
        // A whole line, the common case: seven stores, no loop.
        line.words[0].store(words[0], std::memory_order_release);
        line.words[1].store(words[1], std::memory_order_release);
        line.words[2].store(words[2], std::memory_order_release);
        line.words[3].store(words[3], std::memory_order_release);
        line.words[4].store(words[4], std::memory_order_release);
        line.words[5].store(words[5], std::memory_order_release);
        line.words[6].store(words[6], std::memory_order_release);
    } else {
        for (std::size_t i = 0; i < count; ++i) line.words[i].store(words[i], std::memory_order_release);
    }
    line.stamp.store(at << 2 | state, std::memory_order_release);
}

void EventStream::publish(const IEC104Event* records, std::size_t n) {
    if (n == 0) return;
    inside_.fetch_add(1);
    if (Ring* ring = ring_.load()) {
        // In claims of at most a few lines: a claim longer than the ring
        // would wait for itself.
        constexpr std::size_t CHUNK = 64;
        for (std::size_t done = 0; done < n; done += CHUNK) {
            const std::size_t count = n - done < CHUNK ? n - done : CHUNK;
            uint64_t seq = 0;
            const uint64_t first = claim(*ring, count, count, seq);
            for (std::size_t i = 0; i < count; ++i) {
                uint64_t words[7];
                words[0] = seq + i;
                eventring::encodeRecord(records[done + i], words + 1);
                writeLine(*ring, first + i, words, 7, HEAD);
            }
        }
    }
    inside_.fetch_sub(1, std::memory_order_release);
}

void EventStream::publishValues(uint64_t* words) {
    inside_.fetch_add(1);
    if (Ring* ring = ring_.load()) {
        const std::size_t count = eventring::valuesCount(words[1]);
        const std::size_t total = eventring::valuesWords(words[1]);
        const uint64_t lineCount = eventring::lines(total);
        const uint64_t first = claim(*ring, count, lineCount, words[0]);
        writeLine(*ring, first, words, total < eventring::LINE_WORDS ? total : eventring::LINE_WORDS, HEAD);
        for (uint64_t i = 1; i < lineCount; ++i) {
            const std::size_t from = i * eventring::LINE_WORDS;
            const std::size_t n = total - from < eventring::LINE_WORDS ? total - from : eventring::LINE_WORDS;
            writeLine(*ring, first + i, words + from, n, BODY);
        }
    }
    inside_.fetch_sub(1, std::memory_order_release);
}

bool EventStream::oldestBlock(const Ring& ring, uint64_t headLine, uint64_t& line, uint64_t& seq) {
    const uint64_t capacity = ring.mask + 1;
    for (uint64_t at = headLine > capacity ? headLine - capacity : 0; at < headLine; ++at) {
        const Line& l = ring.lines[at & ring.mask];
        const uint64_t stamp = l.stamp.load(std::memory_order_acquire);
        if ((stamp >> 2) > at) continue;  // overwritten since: the ring moved on
        if ((stamp >> 2) < at || (stamp & 3) < BODY) return false;  // not written yet
        if ((stamp & 3) != HEAD) continue;  // the rest of a block whose start is gone
        const uint64_t first = l.words[0].load(std::memory_order_acquire);
        if (l.stamp.load(std::memory_order_relaxed) != stamp) continue;
        line = at;
        seq = first;
        return true;
    }
    return false;
}

bool EventStream::initCursor(IEC104EventCursor& cursor, From from) const {
    inside_.fetch_add(1);
    const Ring* ring = ring_.load();
    if (ring != nullptr) {
        uint64_t seq, line;
        head(*ring, seq, line);
        if (from == From::Oldest) {
            if (line <= ring->mask + 1) {
                seq = 1;  // nothing overwritten yet: the first block is at line 0
                line = 0;
            } else {
                // A line still being written at the old end belongs to a writer
                // a whole ring late; it is a few stores from done.
                while (!oldestBlock(*ring, ring->nextLine.load(std::memory_order_acquire), line, seq))
                    std::this_thread::yield();
            }
        }
        cursor.stream = ring->id;
        cursor.next = seq;
        cursor.reserved = static_cast<uint32_t>(line);
    }
    inside_.fetch_sub(1, std::memory_order_release);
    return ring != nullptr;
}

int EventStream::read(IEC104EventCursor& cursor, IEC104Event* records, int max, std::size_t stride) const {
    inside_.fetch_add(1);
    const Ring* ring = ring_.load();
    if (ring == nullptr || cursor.stream != ring->id || cursor.next == 0) {
        inside_.fetch_sub(1, std::memory_order_release);
        return -1;
    }
    const std::size_t filled = stride < sizeof(IEC104Event) ? stride : sizeof(IEC104Event);
    int n = 0;
    const auto emit = [&](IEC104Event& e) {
        e.size = static_cast<uint32_t>(filled);
        std::memcpy(reinterpret_cast<char*>(records) + static_cast<std::size_t>(n) * stride, &e, filled);
        ++n;
    };
    const uint64_t capacity = ring->mask + 1;
    uint64_t next = cursor.next;
    uint64_t headLine = ring->nextLine.load(std::memory_order_acquire);
    // The cursor keeps the low 32 bits of its block's line: the line is the
    // latest one at or below the head with those bits.
    uint64_t at = headLine - static_cast<uint32_t>(static_cast<uint32_t>(headLine) - cursor.reserved);
    uint64_t missed = 0;  // records lost just before `next`
    bool lost = false;    // the block at `at` is gone: find the oldest one held
    const auto emitGap = [&]() {
        IEC104Event gap{};
        gap.kind = IEC104_EVENT_GAP;
        gap.seq = next - missed;
        gap.host_index = -1;
        gap.connection = -1;
        gap.missed = missed;
        emit(gap);
        missed = 0;
    };
    // The words of the block being read, in their places in the block.
    uint64_t block[eventring::lines(eventring::VALUES_HEADER_WORDS + 3 * eventring::MAX_VALUES) *
                   eventring::LINE_WORDS];
    while (n < max) {
        if (lost) {
            // The oldest block held; the blocks from there on are walked to
            // the cursor's record, or the records before it counted missed.
            headLine = ring->nextLine.load(std::memory_order_acquire);
            uint64_t line, first;
            if (!oldestBlock(*ring, headLine, line, first)) break;  // read again next time
            at = line;
            lost = false;
        }
        if (at == headLine) {
            headLine = ring->nextLine.load(std::memory_order_acquire);
            if (at == headLine) break;  // nothing newer
        }
        if (headLine - at > capacity) {
            lost = true;  // overwritten for certain
            continue;
        }
        const Line& top = ring->lines[at & ring->mask];
        const uint64_t stamp = top.stamp.load(std::memory_order_acquire);
        if ((stamp >> 2) < at || (stamp & 3) < BODY) break;  // its writer is still at it: order first
        if ((stamp >> 2) > at || (stamp & 3) != HEAD) {
            lost = true;
            continue;
        }
        // Acquire order: the stamp below is read after the words, and a word
        // of a newer block brings that block's WRITING stamp with it.
        for (std::size_t i = 0; i < eventring::LINE_WORDS; ++i)
            block[i] = top.words[i].load(std::memory_order_acquire);
        if (top.stamp.load(std::memory_order_relaxed) != stamp) {
            lost = true;
            continue;
        }
        const uint64_t first = block[0];
        const uint64_t kind = eventring::blockKind(block[1]);
        const std::size_t count = kind == eventring::KIND_RECORD ? 1 : eventring::valuesCount(block[1]);
        if (next >= first + count) {
            // Before the cursor's record (found anew from the oldest block).
            at += kind == eventring::KIND_RECORD ? 1 : eventring::lines(eventring::valuesWords(block[1]));
            continue;
        }
        if (next < first) {
            missed += first - next;  // overwritten before this reader came to them
            next = first;
        }
        if (missed != 0) {
            emitGap();
            if (n == max) break;  // this record is read again next time
        }
        if (kind == eventring::KIND_RECORD) {
            IEC104Event e;
            eventring::decodeRecord(block + 1, first, e);
            emit(e);
            ++next;
            ++at;
            continue;
        }
        // The objects this read has room for, and the lines that hold them.
        const std::size_t perObject = eventring::objectWords(kind);
        const std::size_t from = static_cast<std::size_t>(next - first);
        std::size_t upTo = from + static_cast<std::size_t>(max - n);
        if (upTo > count) upTo = count;
        const std::size_t lastWord = eventring::VALUES_HEADER_WORDS + upTo * perObject;  // one past
        const std::size_t lineCount = eventring::lines(lastWord);
        // Lines [.., copied) of the block hold what this read needs; the header is in.
        std::size_t line = (eventring::VALUES_HEADER_WORDS + from * perObject) / eventring::LINE_WORDS;
        if (line == 0) line = 1;
        bool gone = false;
        for (; line < lineCount; ++line) {
            const Line& body = ring->lines[(at + line) & ring->mask];
            const uint64_t want = (at + line) << 2 | BODY;
            const uint64_t s = body.stamp.load(std::memory_order_acquire);
            if (s != want) {
                gone = (s >> 2) > at + line;
                break;
            }
            uint64_t* to = block + line * eventring::LINE_WORDS;
            for (std::size_t k = 0; k < eventring::LINE_WORDS; ++k)
                to[k] = body.words[k].load(std::memory_order_acquire);
            if (body.stamp.load(std::memory_order_relaxed) != want) {
                gone = true;
                break;
            }
        }
        if (gone) {
            lost = true;
            continue;
        }
        // The objects whose words all arrived (the rest is still being written).
        std::size_t ready = upTo;
        const std::size_t copiedWords = line * eventring::LINE_WORDS;
        if (lastWord > copiedWords) ready = (copiedWords - eventring::VALUES_HEADER_WORDS) / perObject;
        if (ready <= from) break;
        for (std::size_t i = from; i < ready; ++i) {
            IEC104Event e;
            eventring::decodeValue(block, i, e);
            emit(e);
        }
        next = first + ready;
        if (ready == count) at += eventring::lines(eventring::valuesWords(block[1]));
        if (ready < upTo) break;
    }
    if (missed != 0 && n < max) emitGap();
    cursor.next = next;
    cursor.reserved = static_cast<uint32_t>(at);
    inside_.fetch_sub(1, std::memory_order_release);
    return n;
}

uint64_t EventStream::written() const {
    inside_.fetch_add(1);
    const Ring* ring = ring_.load();
    uint64_t seq = 1, line = 0;
    if (ring) head(*ring, seq, line);
    inside_.fetch_sub(1, std::memory_order_release);
    return seq - 1;
}
