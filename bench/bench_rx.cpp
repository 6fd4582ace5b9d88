// Received I-frames per second through the connection's receive path into
// the tags: 30 short floats per frame (M_ME_NC_1), fed from a socketpair,
// with the logger running at DEBUG and writing to /dev/null. The figures go
// to standard error.
//
//   build-x/bench/bench_rx
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "tags/TagManager.h"

namespace {

using A = ClientHandlerTestAccess;

constexpr int OBJECTS = 30;
constexpr int FRAMES_PER_BATCH = 64;

// One APDU: M_ME_NC_1, 30 objects (SQ = 0), spontaneous, CA 1; each object
// IOA 1..30, a float and a quality octet. 6 + 6 + 30 * 8 = 252 octets.
std::vector<uint8_t> floatFrame(uint16_t ns) {
    std::vector<uint8_t> f = {0x68, 0, static_cast<uint8_t>(ns << 1), static_cast<uint8_t>(ns >> 7), 0, 0,
                              0x0D, OBJECTS, 0x03, 0x00, 0x01, 0x00};
    for (int i = 1; i <= OBJECTS; ++i) {
        const float v = 0.5f * static_cast<float>(i);
        uint8_t raw[4];
        std::memcpy(raw, &v, sizeof raw);
        f.insert(f.end(), {static_cast<uint8_t>(i), 0, 0, raw[0], raw[1], raw[2], raw[3], 0x00});
    }
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return f;
}

struct Rig {
    std::shared_ptr<TagManager> tags = std::make_shared<TagManager>();
    std::unique_ptr<ClientHandler> handler;
    int peer = -1;
    std::vector<uint8_t> batch;

    Rig() {
        for (int i = 1; i <= OBJECTS; ++i)
            tags->addTag(std::make_unique<TagConfig>("F" + std::to_string(i), TagType::AI, i, 1, false, false));
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.tagManager = tags;
        info.slaveAddress = 1;
        handler = std::make_unique<ClientHandler>(std::move(info));
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        A::sock(*handler) = fds[0];
        A::connState(*handler) = 1;
        A::startDtConfirmed(*handler) = true;  // data transfer started
        peer = fds[1];
        for (int i = 0; i < FRAMES_PER_BATCH; ++i) {
            const std::vector<uint8_t> f = floatFrame(static_cast<uint16_t>(i));
            batch.insert(batch.end(), f.begin(), f.end());
        }
    }
    ~Rig() {
        handler.reset();
        close(peer);
    }
    // Gives the batch's frames the next N(S) values, as a live outstation
    // numbers them (a repeated N(S) closes the connection).
    void renumber() {
        for (std::size_t pos = 0; pos + 6 <= batch.size(); pos += batch[pos + 1] + 2u) {
            batch[pos + 2] = static_cast<uint8_t>(nextNs << 1);
            batch[pos + 3] = static_cast<uint8_t>(nextNs >> 7);
            nextNs = static_cast<uint16_t>((nextNs + 1) & 0x7FFF);
        }
    }
    uint16_t nextNs = 0;
    // Discards the S-frames the handler sent back.
    void drainPeer() {
        uint8_t buf[4096];
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
};

// The whole receive path: recv in 1024-octet chunks, cutting, APCI, ASDU
// checks, decoding, tag stores and the log lines of every frame.
void BM_RxSocketToTags(benchmark::State& state) {
    Rig rig;
    const uint64_t droppedBefore = Logger::droppedCount();
    for (auto _ : state) {
        rig.renumber();
        send(rig.peer, rig.batch.data(), rig.batch.size(), 0);
        while (A::receiveChunk(*rig.handler)) {
        }
        rig.drainPeer();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES_PER_BATCH);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rig.batch.size()));
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * FRAMES_PER_BATCH),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["log_dropped"] = static_cast<double>(Logger::droppedCount() - droppedBefore);
    if (A::sock(*rig.handler) < 0) state.SkipWithError("connection closed");
}
BENCHMARK(BM_RxSocketToTags);

// The same frames already in rxBuffer: processRxBuffer alone; with the
// argument 1 the event stream is open (no reader: the ring goes round).
void BM_ProcessRxBufferToTags(benchmark::State& state) {
    const bool events = state.range(0) != 0;
    if (events && iec104_events_open(1u << 20) <= 0) state.SkipWithError("event stream not opened");
    Rig rig;
    std::vector<uint8_t>& rx = A::rxBuffer(*rig.handler);
    for (auto _ : state) {
        rig.renumber();
        rx.insert(rx.end(), rig.batch.begin(), rig.batch.end());
        A::processRxBuffer(*rig.handler, ClientHandler::SteadyTime::clock::now());
        rig.drainPeer();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES_PER_BATCH);
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * FRAMES_PER_BATCH),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (A::sock(*rig.handler) < 0) state.SkipWithError("connection closed");
    if (events) iec104_events_close();
}
BENCHMARK(BM_ProcessRxBufferToTags)->ArgName("events")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    // Log lines to /dev/null, figures to standard error.
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    Logger::init();
    Logger::setLevel(Logger::DEBUG);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Logger::shutdown();
    return 0;
}
