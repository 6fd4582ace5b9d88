#include "iec104/EventStream.h"

#include <cstring>
#include <new>
#include <thread>

EventStream g_eventStream;

namespace {

uint64_t doubleBits(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}
double bitsDouble(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

constexpr uint64_t FLAG_TIME_TAG = 1, FLAG_TIME_INVALID = 2, FLAG_NEGATIVE = 4;

}  // namespace

EventStream::Ring::Ring(uint32_t capacity, uint64_t ringId)
    : mask(capacity - 1), id(ringId), slots(new Slot[capacity]) {}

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

void EventStream::publish(const IEC104Event* records, std::size_t n) {
    if (n == 0) return;
    inside_.fetch_add(1);
    if (Ring* ring = ring_.load()) {
        const uint64_t first = ring->next.fetch_add(n, std::memory_order_relaxed);
        // The slots are fetched for writing all at once: each claim below is
        // a locked operation that would otherwise wait for its line from
        // memory one after the other.
        for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(&ring->slots[(first + i) & ring->mask], 1);
        for (std::size_t i = 0; i < n; ++i) store(ring->slots[(first + i) & ring->mask], first + i, records[i]);
    }
    inside_.fetch_sub(1, std::memory_order_release);
}

void EventStream::store(Slot& slot, uint64_t seq, const IEC104Event& r) {
    const uint64_t writing = 2 * seq + 1;
    uint64_t current = slot.stamp.load(std::memory_order_relaxed);
    for (;;) {
        // A later record holds the slot already: this one is overwritten
        // before anyone could read it, and readers count it as missed.
        if (current >= writing) return;
        if ((current & 1) != 0) {
            // The writer of the record one ring earlier is still copying (it
            // was preempted while the ring went round): it is a few stores
            // from done. Writers never wait for a reader.
            std::this_thread::yield();
            current = slot.stamp.load(std::memory_order_relaxed);
            continue;
        }
        if (slot.stamp.compare_exchange_weak(current, writing, std::memory_order_acquire, std::memory_order_relaxed))
            break;
    }
    // Each word is stored with release order, so a reader that sees any of
    // them sees the odd stamp before it too and throws the copy away. (On
    // x86 these are plain stores; a fence would do the same but is not
    // understood by ThreadSanitizer.)
    const uint64_t flags = (r.has_time_tag ? FLAG_TIME_TAG : 0) | (r.time_invalid ? FLAG_TIME_INVALID : 0) |
                           (r.negative ? FLAG_NEGATIVE : 0);
    slot.words[0].store(uint64_t{r.kind} | uint64_t{r.code} << 8 | uint64_t{r.type_id} << 16 |
                            uint64_t{r.cot} << 24 | uint64_t{r.quality} << 32 | flags << 40,
                        std::memory_order_release);
    slot.words[1].store(uint64_t{static_cast<uint32_t>(r.host_index)} |
                            uint64_t{static_cast<uint32_t>(r.connection)} << 32,
                        std::memory_order_release);
    slot.words[2].store(r.ioa, std::memory_order_release);
    slot.words[3].store(doubleBits(r.value), std::memory_order_release);
    slot.words[4].store(static_cast<uint64_t>(r.time_tag_ms), std::memory_order_release);
    slot.words[5].store(static_cast<uint64_t>(r.arrival_ms), std::memory_order_release);
    slot.stamp.store(writing + 1, std::memory_order_release);
}

int EventStream::load(const Slot& slot, uint64_t seq, IEC104Event& out) {
    const uint64_t whole = 2 * seq + 2;
    const uint64_t before = slot.stamp.load(std::memory_order_acquire);
    // Still the record one ring earlier, or this one being copied in.
    if (before < whole) return 0;
    if (before > whole) return -1;
    uint64_t w[6];
    // Acquire order: the stamp below is read after the words, and a word of
    // a newer record brings that record's odd stamp with it.
    for (int i = 0; i < 6; ++i) w[i] = slot.words[i].load(std::memory_order_acquire);
    if (slot.stamp.load(std::memory_order_relaxed) != whole) return -1;
    out.kind = static_cast<uint8_t>(w[0]);
    out.code = static_cast<uint8_t>(w[0] >> 8);
    out.type_id = static_cast<uint8_t>(w[0] >> 16);
    out.cot = static_cast<uint8_t>(w[0] >> 24);
    out.quality = static_cast<uint8_t>(w[0] >> 32);
    const uint64_t flags = w[0] >> 40;
    out.has_time_tag = (flags & FLAG_TIME_TAG) != 0;
    out.time_invalid = (flags & FLAG_TIME_INVALID) != 0;
    out.negative = (flags & FLAG_NEGATIVE) != 0;
    out.seq = seq;
    out.host_index = static_cast<int32_t>(static_cast<uint32_t>(w[1]));
    out.connection = static_cast<int32_t>(static_cast<uint32_t>(w[1] >> 32));
    out.ioa = static_cast<uint32_t>(w[2]);
    out.value = bitsDouble(w[3]);
    out.time_tag_ms = static_cast<int64_t>(w[4]);
    out.arrival_ms = static_cast<int64_t>(w[5]);
    out.missed = 0;
    return 1;
}

bool EventStream::initCursor(IEC104EventCursor& cursor, From from) const {
    inside_.fetch_add(1);
    const Ring* ring = ring_.load();
    if (ring != nullptr) {
        const uint64_t head = ring->next.load(std::memory_order_acquire);
        const uint64_t capacity = ring->mask + 1;
        cursor.stream = ring->id;
        cursor.next = from == From::Next ? head : (head > capacity ? head - capacity : 1);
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
    uint64_t missed = 0;  // records lost just before `next`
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
    while (n < max) {
        const uint64_t head = ring->next.load(std::memory_order_acquire);
        if (next >= head) break;
        if (head - next > capacity) {
            // Overwritten for certain: counted without looking.
            missed += head - capacity - next;
            next = head - capacity;
            continue;
        }
        IEC104Event e;
        const int got = load(ring->slots[next & ring->mask], next, e);
        if (got == 0) break;  // its writer is still at it: order first
        if (got < 0) {
            ++missed;
            ++next;
            continue;
        }
        if (missed != 0) {
            emitGap();
            if (n == max) break;  // this record is read again next time
        }
        emit(e);
        ++next;
    }
    if (missed != 0) emitGap();  // n < max here: a gap is only pending after a record fit
    cursor.next = next;
    inside_.fetch_sub(1, std::memory_order_release);
    return n;
}

uint64_t EventStream::written() const {
    inside_.fetch_add(1);
    const Ring* ring = ring_.load();
    const uint64_t n = ring ? ring->next.load(std::memory_order_acquire) - 1 : 0;
    inside_.fetch_sub(1, std::memory_order_release);
    return n;
}
