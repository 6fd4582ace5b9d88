// Receive path from an accepted ASDU to the tags: header checks, decoding of
// the information objects and dispatch into a tag table of 10,000 tags.
//
//   DecodeDispatch/Float30       ASDUs of 30 short floats (type 13, SQ clear,
//                                cause spontaneous) spread over the whole
//                                table; items_per_second = objects per second
//                                on one core.
//   DecodeDispatch/Float30Miss   the same, with one object per ASDU for an
//                                address without a tag (one DEBUG line each);
//                                dropped_log_lines: lines the ring could not take.
//
// The logger runs and writes to /dev/null, as in the driver at level DEBUG.
// Run: bench_decode --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "tags/TagManager.h"

namespace {

constexpr uint32_t TAG_COUNT = 10000;
constexpr unsigned OBJECTS_PER_ASDU = 30;
constexpr unsigned ASDU_VARIANTS = 64;
constexpr uint16_t COMMON_ADDRESS = 1;

std::shared_ptr<TagManager> tagTable() {
    static std::shared_ptr<TagManager> table = [] {
        auto t = std::make_shared<TagManager>();
        for (uint32_t ioa = 1; ioa <= TAG_COUNT; ++ioa) {
            t->addTag(std::make_unique<TagConfig>("AI_" + std::to_string(ioa), TagType::FI, ioa, 1, false, false));
        }
        return t;
    }();
    return table;
}

// 0D type 13, 1E 30 objects, 03 spontaneous, 00 originator, CA; each object:
// 3-octet IOA, IEEE 754 single, QDS.
std::vector<std::vector<uint8_t>> buildAsdus(bool oneMiss) {
    std::vector<std::vector<uint8_t>> asdus;
    uint32_t ioa = 1;
    for (unsigned v = 0; v < ASDU_VARIANTS; ++v) {
        std::vector<uint8_t> a = {0x0D, OBJECTS_PER_ASDU, 0x03, 0x00, COMMON_ADDRESS & 0xFF, COMMON_ADDRESS >> 8};
        for (unsigned i = 0; i < OBJECTS_PER_ASDU; ++i) {
            // Spread the addresses over the table so lookups are not all cache-hot.
            ioa = (ioa * 7919u) % TAG_COUNT + 1;
            const uint32_t address = (oneMiss && i == 0) ? TAG_COUNT + 1 + v : ioa;
            const float value = static_cast<float>(v * 100 + i) * 0.25f;
            uint8_t bits[4];
            std::memcpy(bits, &value, 4);
            a.insert(a.end(), {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), bits[0], bits[1],
                               bits[2], bits[3], 0x00});
        }
        asdus.push_back(std::move(a));
    }
    return asdus;
}

void decodeDispatch(benchmark::State& state, bool oneMiss) {
    std::cout.flush();
    std::fflush(stdout);
    const int savedStdout = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    close(devNull);
    Logger::init();
    Logger::setLevel(Logger::DEBUG);

    MasterInfo info;
    info.name = "RTU1";
    info.ipAddress = "127.0.0.1";
    info.slaveAddress = COMMON_ADDRESS;
    info.tagManager = tagTable();
    ClientHandler handler(std::move(info));
    const std::vector<std::vector<uint8_t>> asdus = buildAsdus(oneMiss);

    const uint64_t droppedBefore = Logger::droppedCount();
    unsigned next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& a = asdus[next];
        next = (next + 1) % ASDU_VARIANTS;
        ClientHandlerTestAccess::parseASDU(handler, a.data(), a.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * OBJECTS_PER_ASDU);
    state.counters["dropped_log_lines"] = static_cast<double>(Logger::droppedCount() - droppedBefore);

    Logger::shutdown();  // written out before stdout is given back
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
}

void Float30(benchmark::State& state) { decodeDispatch(state, false); }
void Float30Miss(benchmark::State& state) { decodeDispatch(state, true); }

}  // namespace

BENCHMARK(Float30)->Name("DecodeDispatch/Float30");
BENCHMARK(Float30Miss)->Name("DecodeDispatch/Float30Miss");

BENCHMARK_MAIN();
