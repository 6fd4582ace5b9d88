// The connection's receive path over TLS beside the same path in plain TCP:
// I-frames of 30 short floats (M_ME_NC_1) from a socketpair through
// receiveChunk into the tags, with the logger at DEBUG writing to /dev/null.
// The peer writes the frames in records (or plain sends) of Arg frames: 64
// is a busy outstation's 16 KiB writes (mode A), 12 a k = 12 window (mode
// B), 1 one frame per write. Only the receiving side is timed (manual time,
// the thread's CPU clock), so the peer's encryption is not counted.
//
//   build-x/bench/bench_rx_tls [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/TestPki.h"
#include "tags/TagManager.h"

namespace {

using A = ClientHandlerTestAccess;

constexpr int OBJECTS = 30;
// One batch is 64 * 252 = 16128 octets, just under the 16384 a TLS record can carry, so with Arg
// 64 the whole batch travels as a single record.
constexpr int FRAMES_PER_BATCH = 64;

// Builds one I-frame of 252 octets. The send number sits shifted left by one across octets 2 and
// 3: ns = 200 gives 0x90, 0x01. The floats are copied in host byte order, which matches the wire
// only on a little-endian machine.
std::vector<uint8_t> floatFrame(uint16_t ns) {
    std::vector<uint8_t> f = {0x68, 0, static_cast<uint8_t>(ns << 1), static_cast<uint8_t>(ns >> 7), 0, 0,
                              0x0D, OBJECTS, 0x03, 0x00, 0x01, 0x00};
    for (int i = 1; i <= OBJECTS; ++i) {
        const float v = 0.5f * static_cast<float>(i);
        uint8_t raw[4];
        std::memcpy(raw, &v, sizeof raw);
        f.insert(f.end(), {static_cast<uint8_t>(i), 0, 0, raw[0], raw[1], raw[2], raw[3], 0x00});
    }
    // The length octet leaves out the start octet and itself: 252 - 2 = 250.
    f[1] = static_cast<uint8_t>(f.size() - 2);
    return f;
}

// CPU time of the calling thread only, so work done on the logging thread is not in the figures.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Member order matters: pki must exist before anything is issued, and ca before the two identities
// that are signed with it.
struct Pki {
    TestPki pki;
    const TestPki::Identity& ca = pki.issue("ca", {"Bench CA", "", -3600, 86400, true});
    const TestPki::Identity& station = pki.issue("station", {"station", "IP:127.0.0.1"}, &ca);
    const TestPki::Identity& master = pki.issue("master", {"master"}, &ca);
};

// Built on the first TLS run and shared by later ones; plain runs never create the certificates.
const Pki& pki() {
    static Pki p;
    return p;
}

struct Rig {
    std::shared_ptr<TagManager> tags = std::make_shared<TagManager>();
    std::unique_ptr<ClientHandler> handler;
    int peer = -1;
    SSL_CTX* ctx = nullptr;
    SSL* server = nullptr;
    std::vector<uint8_t> batch;
    uint16_t ns = 0;

    explicit Rig(bool tls) {
        for (int i = 1; i <= OBJECTS; ++i)
            tags->addTag(std::make_unique<TagConfig>("F" + std::to_string(i), TagType::AI, i, 1, false, false));
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.tagManager = tags;
        info.slaveAddress = 1;
        if (tls) {
            info.tls.enabled = true;
            info.tls.caFile = pki().ca.certPath;
            info.tls.certFile = pki().master.certPath;
            info.tls.keyFile = pki().master.keyPath;
        }
        handler = std::make_unique<ClientHandler>(std::move(info));
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        // One thread plays both ends, so neither may block: the handshake loop and the
        // read-until-empty loops depend on calls returning when no data is waiting.
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
        A::sock(*handler) = fds[0];
        peer = fds[1];
        if (tls && !handshake()) return;
        A::onConnected(*handler, ClientHandler::SteadyTime::clock::now());
        A::startDtConfirmed(*handler) = true;  // data transfer is on: I-frames are accepted
    }
    // Drives both ends in turn on this thread, since each needs the other's last message to go on.
    // An unfinished step is simply tried again in the next round, up to 100 rounds.
    bool handshake() {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, pki().station.certPath.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, pki().station.keyPath.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, pki().ca.certPath.c_str(), nullptr);
        // The server insists on a client certificate, so the handler's master certificate is
        // checked against the CA as well.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        server = SSL_new(ctx);
        SSL_set_fd(server, peer);
        SSL_set_accept_state(server);
        if (!A::prepareTls(*handler)) return false;
        bool clientDone = false, serverDone = false, failed = false;
        for (int i = 0; i < 100 && !failed && !(clientDone && serverDone); ++i) {
            if (!clientDone) clientDone = A::tlsHandshakeStep(*handler, ClientHandler::SteadyTime::clock::now(), &failed);
            if (!serverDone) serverDone = SSL_do_handshake(server) == 1;
        }
        // OpenSSL's error queue belongs to the thread, which both ends share here; a leftover
        // entry could make a later SSL_get_error on the other end report a failure.
        ERR_clear_error();
        return clientDone && serverDone;
    }
    ~Rig() {
        // SSL_set_fd does not hand over the descriptor, so peer is closed here in both modes.
        handler.reset();
        if (server) SSL_free(server);
        if (ctx) SSL_CTX_free(ctx);
        close(peer);
    }
    // The next FRAMES_PER_BATCH frames, numbered on from the last batch.
    void nextBatch() {
        batch.clear();
        for (int i = 0; i < FRAMES_PER_BATCH; ++i) {
            // Send numbers have 15 bits: 32767 is followed by 0. The 16-bit counter's own wrap at
            // 65536 falls on a multiple of 32768, so the sequence has no jump there.
            const std::vector<uint8_t> f = floatFrame(ns++ & 0x7FFF);
            batch.insert(batch.end(), f.begin(), f.end());
        }
    }
    void write(const uint8_t* p, std::size_t n) {
        if (server)
            SSL_write(server, p, static_cast<int>(n));
        else
            send(peer, p, n, 0);
    }
    // Reads (and so, over TLS, decrypts) the S-frames the handler sent back.
    void drainPeer() {
        uint8_t buf[4096];
        if (server) {
            while (SSL_read(server, buf, sizeof buf) > 0) {
            }
            ERR_clear_error();
        } else {
            while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
    }
};

void run(benchmark::State& state, bool tls) {
    Rig rig(tls);
    if (A::sock(*rig.handler) < 0 || (tls && !rig.server)) {
        state.SkipWithError("no connection");
        return;
    }
    const std::size_t perWrite = static_cast<std::size_t>(state.range(0));
    const std::size_t frameSize = floatFrame(0).size();
    for (auto _ : state) {
        rig.nextBatch();
        // The last write may be shorter: Arg 12 gives five writes of 12 frames and one of 4.
        for (std::size_t at = 0; at < rig.batch.size(); at += perWrite * frameSize)
            rig.write(rig.batch.data() + at, std::min(perWrite * frameSize, rig.batch.size() - at));
        // The batch is written before the clock starts, so the loop measures only the handler
        // working through waiting data.
        const double t0 = threadSeconds();
        while (A::receiveChunk(*rig.handler)) {
        }
        state.SetIterationTime(threadSeconds() - t0);
        rig.drainPeer();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES_PER_BATCH * OBJECTS);
    // An inverted rate is seconds per 1000 objects, printed with an SI prefix: 192 us for a batch
    // of 1920 objects shows as 100u.
    state.counters["us_per_1000_objects"] =
        benchmark::Counter(static_cast<double>(state.iterations() * FRAMES_PER_BATCH * OBJECTS) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
    // A connection lost midway would leave later iterations with almost nothing to do, so the
    // result is marked as an error.
    if (A::sock(*rig.handler) < 0) state.SkipWithError("connection closed");
}

void BM_RxPlain(benchmark::State& state) { run(state, false); }
void BM_RxTls(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_RxPlain)->Arg(64)->Arg(12)->Arg(1)->UseManualTime();
BENCHMARK(BM_RxTls)->Arg(64)->Arg(12)->Arg(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Log lines to /dev/null, figures to standard error.
    const int devNull = open("/dev/null", O_WRONLY);
    // Standard output is replaced before the logger starts, and the reporter is therefore pointed
    // at standard error below.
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
