// The cost of the sequence of events to the connection thread, and what the
// stream sustains.
//
// Mode A blaster (30 short floats per I-frame, k ignored, IOAs cycling over
// 10,000 tags) through the real plug-in (dlopen), standard output to
// /dev/null, runs interleaved: the stream closed (as for a host that never
// opens it), then open with a reader that keeps up (reads of 4,096 records,
// a 1 ms pause when there is nothing new), then open without a reader. Per run: connection-thread CPU
// per 1,000 objects both ways and their ratio, the records the reader got
// per second, and the records it missed (0 when it kept up). Then the ring
// alone: one writer in batches of 30 with one reader, and 8 writers with 4
// readers, records per second.
//
//   build/bench/bench_event_stream [--runs 5] [--objects 3000000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "iec104/EventBatch.h"
#include "iec104/EventStream.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/ProcessProbe.h"
#include "support/StdoutTo.h"
#include "support/Summary.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t TAGS = 10000;
// Asked of the plug-in's stream and of the bare ring alike. It is 1,048,576, about a third of the
// default 3,000,000 objects, so a run cannot simply be left in the ring and read at the end.
constexpr uint32_t CAPACITY = 1u << 20;

struct Run {
    bool ok = false;
    double connUsPer1000 = 0;
    double recordsPerSecond = 0;
    uint64_t records = 0, missed = 0;
};

// One simulated outstation and one loaded plug-in serve all runs, while each run creates, starts
// and destroys its own driver instance. setUp must have returned true before run is called,
// because run uses the function pointers and the station unchecked.
class Bench {
public:
    explicit Bench(uint64_t objects) : objects_(objects) {}

    bool setUp() {
        if (!host_.loaded()) return false;
        // The symbols come back untyped, so the compiler cannot check these signatures; they must
        // be kept in step with the plug-in's exported functions by hand.
        open_ = reinterpret_cast<int (*)(uint32_t)>(host_.symbol("iec104_events_open"));
        close_ = reinterpret_cast<int (*)()>(host_.symbol("iec104_events_close"));
        cursor_ = reinterpret_cast<int (*)(IEC104EventCursor*, int)>(host_.symbol("iec104_events_cursor"));
        read_ = reinterpret_cast<int (*)(IEC104EventCursor*, IEC104Event*, int)>(host_.symbol("iec104_events_read"));
        if (!open_ || !close_ || !cursor_ || !read_) return false;
        StationConfig c;
        c.stream.objects = objects_;
        c.stream.ioaFirst = 1;
        c.stream.ioaCount = TAGS;
        c.stream.perAsdu = 30;
        c.stream.honourK = false;
        std::string error;
        station_ = sim_.addStation(c, &error);
        if (station_ < 0) return false;
        std::vector<TestTag> tags;
        // Tag i gets IOA i + 1, so a tag's index is its IOA minus 1. run relies on this to find
        // the tag that receives the last object.
        for (uint32_t i = 0; i < TAGS; ++i) tags.push_back({"F" + std::to_string(i + 1), "FI", 1, i + 1});
        configPath_ = "/tmp/iec104-bench-events-" + std::to_string(getpid()) + ".xml";
        std::ofstream(configPath_) << configXml({{1, "BLAST", "127.0.0.1", sim_.port(station_), 1, 60}}, tags);
        stream_ = c.stream;
        return sim_.start();
    }
    ~Bench() {
        sim_.stop();
        if (!configPath_.empty()) std::remove(configPath_.c_str());
    }

    // events: the stream open; reader: a host thread reads it, keeping up.
    Run run(bool events, bool withReader = true) {
        Run out;
        // The stream's last object marks the end of a run. With 3,000,000 objects cycling over
        // IOAs 1 to 10,000 it falls on IOA 10,000, which is tag index 9,999.
        const std::size_t lastIndex = stream_.ioaOf(objects_ - 1) - 1;
        const double lastValue = StreamConfig::valueOf(objects_ - 1);
        std::atomic<bool> stopReader{false};
        std::thread reader;
        // Like out, these are written by the reader thread without a lock, so they may be read
        // here only after the join.
        Clock::time_point firstAt{}, lastAt{};
        if (events) {
            // The stream is opened and the cursor placed before the driver starts, so that the
            // reader's position precedes the run's first record. A failed open returns with ok
            // still false.
            if (open_(CAPACITY) <= 0) return out;
            IEC104EventCursor cursor{sizeof cursor, 0, 0, 0};
            cursor_(&cursor, IEC104_EVENTS_FROM_NEXT);
            // The cursor is captured by copy because the local one goes out of scope while the
            // thread is still running; everything captured by reference lives until after the
            // join.
            if (withReader) reader = std::thread([&, cursor]() mutable {
                std::vector<IEC104Event> buffer(4096);
                for (;;) {
                    // The flag is loaded before the read, not after it. An empty read that follows
                    // a set flag then proves that nothing is left, whereas the other order could
                    // drop records published between the read and the load.
                    const bool last = stopReader.load();
                    // Set again on every pass, since the previous read may have overwritten the
                    // first element.
                    buffer[0].size = sizeof(IEC104Event);
                    const int n = read_(&cursor, buffer.data(), 4096);
                    for (int i = 0; i < n; ++i) {
                        const IEC104Event& e = buffer[static_cast<std::size_t>(i)];
                        // One gap record stands for e.missed lost records, so the field is added
                        // rather than counting the gap as one. Values with a cause other than 3
                        // (spontaneous) are left out of the rate.
                        if (e.kind == IEC104_EVENT_GAP) out.missed += e.missed;
                        else if (e.kind == IEC104_EVENT_VALUE && e.cot == 3) {
                            if (out.records++ == 0) firstAt = Clock::now();
                            lastAt = Clock::now();
                        }
                    }
                    // Pause or leave only after a read that brought nothing; a negative result is
                    // treated like an empty one.
                    if (n > 0) continue;
                    if (last) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        // Stays negative if no connection thread is found, which makes the run fail below.
        double connCpu = -1;
        bool seen = false;
        {
            StdoutTo quiet("/dev/null");
            IDDriver* d = host_.create();
            // Taken after the reader thread was started and before the driver is, so the reader is
            // not among the new tasks.
            const std::set<pid_t> before = ProcessProbe::taskIds();
            const bool started = d->start(configPath_);
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            ExternTagData data{};
            while (started && Clock::now() < deadline) {
                if (d->readTag(static_cast<int>(lastIndex), &data) == 0 && data.value == lastValue) {
                    seen = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The CPU time has to be read while the connection thread still exists, hence before
            // stop. The rfind at position 0 is a prefix test on the thread name.
            for (const ProcessProbe::Task& t : ProcessProbe::newTasks(before))
                if (t.name.rfind("104:", 0) == 0) connCpu = ProcessProbe::threadCpuSeconds(t.tid);
            d->stop();
            host_.destroy(d);
        }
        // The driver has stopped by now, so the reader can drain what remains. It must be joined
        // before the stream it reads is closed.
        if (events) {
            stopReader.store(true);
            if (reader.joinable()) reader.join();
            close_();
            const double s = std::chrono::duration<double>(lastAt - firstAt).count();
            // Without a reader both times are equal and the rate is 0 instead of a division by
            // zero.
            out.recordsPerSecond = s > 0 ? double(out.records) / s : 0;
        }
        out.ok = seen && connCpu >= 0;
        // Seconds to microseconds, per thousand objects: 0.6 s for 3,000,000 objects gives 600,000
        // / 3,000 = 200.
        out.connUsPer1000 = connCpu * 1e6 / (double(objects_) / 1000);
        return out;
    }

private:
    uint64_t objects_;
    PluginHost host_;
    SimServer sim_;
    int station_ = -1;
    StreamConfig stream_;
    std::string configPath_;
    int (*open_)(uint32_t) = nullptr;
    int (*close_)() = nullptr;
    int (*cursor_)(IEC104EventCursor*, int) = nullptr;
    int (*read_)(IEC104EventCursor*, IEC104Event*, int) = nullptr;
};

// The ring alone: `writers` threads publishing `perWriter` records in
// batches of 30, `readers` threads reading until they have seen the end.
double ringRate(int writers, int readers, uint64_t perWriter, uint64_t* missed) {
    EventStream stream;
    stream.open(CAPACITY);
    std::vector<IEC104EventCursor> cursors(static_cast<std::size_t>(readers), IEC104EventCursor{24, 0, 0, 0});
    // All cursors are placed before any thread starts, so a reader that is scheduled late still
    // begins at the first record.
    for (auto& c : cursors) stream.initCursor(c, EventStream::From::Oldest);
    const uint64_t total = perWriter * static_cast<uint64_t>(writers);
    std::atomic<uint64_t> lost{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            std::vector<IEC104Event> buffer(4096);
            IEC104EventCursor& c = cursors[static_cast<std::size_t>(r)];
            // Records are numbered from 1, so a reader is done once its next number exceeds the
            // total: with 8 writers of 3,000,000 each, at 24,000,001. Lost records must move the
            // cursor on too, or the loop would not end.
            while (c.next <= total) {
                const int n = stream.read(c, buffer.data(), 4096, sizeof(IEC104Event));
                for (int i = 0; i < n; ++i)
                    if (buffer[static_cast<std::size_t>(i)].kind == IEC104_EVENT_GAP)
                        lost += buffer[static_cast<std::size_t>(i)].missed;
                if (n == 0) std::this_thread::yield();
            }
        });
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // perWriter should be a multiple of 30, as whole batches are written: 100 would give
            // 120 records while total counts 100.
            for (uint64_t i = 0; i < perWriter; i += 30) {
                EventBatch batch(w, 13, 3, false, 0, stream);
                for (uint32_t k = 0; k < 30; ++k) batch.add(k, -1, 0, 1.0, EventBatch::NO_TIME_TAG);
            }
        });
    for (std::thread& t : threads) t.join();
    *missed = lost.load();
    // The time runs until the slowest reader has finished, and each record counts once however
    // many readers there are.
    return double(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    uint64_t objects = 3000000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--objects") == 0) objects = std::strtoull(argv[++i], nullptr, 10);
    }
    // Whole I-frames only: 100 becomes 90, and anything below 30, including unparsable text,
    // becomes 0 and is refused.
    objects -= objects % 30;
    if (objects < 30 || objects > StreamConfig::MAX_OBJECTS) return 2;
    Bench bench(objects);
    if (!bench.setUp()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    std::vector<double> off, on, ratio, rate, alone, aloneRatio;
    uint64_t missed = 0, records = 0;
    for (int r = 1; r <= runs; ++r) {
        // The three variants run back to back, so slow drift of the machine affects them alike and
        // each ratio compares neighbours in time.
        const Run a = bench.run(false);
        const Run b = bench.run(true);
        const Run c = bench.run(true, false);
        if (!a.ok || !b.ok || !c.ok) {
            std::fprintf(stderr, "run %d failed\n", r);
            return 1;
        }
        off.push_back(a.connUsPer1000);
        on.push_back(b.connUsPer1000);
        ratio.push_back(b.connUsPer1000 / a.connUsPer1000);
        rate.push_back(b.recordsPerSecond);
        alone.push_back(c.connUsPer1000);
        aloneRatio.push_back(c.connUsPer1000 / a.connUsPer1000);
        missed += b.missed;
        records += b.records;
        std::fprintf(stderr, "run %d: closed %.1f, open %.1f CPU-us/1000; %.0f records/s, %llu missed\n", r,
                     a.connUsPer1000, b.connUsPer1000, b.recordsPerSecond, (unsigned long long)b.missed);
    }
    std::printf("bench_event_stream: mode A, %llu objects, %d runs interleaved\n", (unsigned long long)objects, runs);
    Summary::of(off).print(stdout, "connection thread, stream closed", "%.1f", "CPU-us/1000 objects");
    Summary::of(on).print(stdout, "connection thread, stream open + reader", "%.1f", "CPU-us/1000 objects");
    Summary::of(ratio).print(stdout, "open / closed, per run pair", "%.3f", "");
    Summary::of(alone).print(stdout, "connection thread, stream open, no reader", "%.1f", "CPU-us/1000 objects");
    Summary::of(aloneRatio).print(stdout, "open without reader / closed", "%.3f", "");
    Summary::of(rate).print(stdout, "records read per second (host reader)", "%.0f", "records/s");
    std::printf("  records read %llu, missed %llu (of %llu objects sent)\n", (unsigned long long)records,
                (unsigned long long)missed, (unsigned long long)(objects * static_cast<uint64_t>(runs)));
    uint64_t lost = 0;
    const double one = ringRate(1, 1, 30000000, &lost);
    std::printf("  ring alone, 1 writer (batches of 30), 1 reader: %.1f M records/s, %llu missed\n", one / 1e6,
                (unsigned long long)lost);
    const double many = ringRate(8, 4, 3000000, &lost);
    std::printf("  ring alone, 8 writers, 4 readers: %.1f M records/s, %llu missed by the readers together\n",
                many / 1e6, (unsigned long long)lost);
    return 0;
}
