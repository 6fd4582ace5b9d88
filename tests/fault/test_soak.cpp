// Nothing lost: several simulated outstations send long numbered streams of
// spontaneous values at a high rate at once, and the plug-in must end with
// every outstation's last value in its tag, acknowledge as the rules say and
// never send a wrong sequence number, while a host thread reads all along.
//
// Longer by hand: IEC104_SOAK_SECONDS=600 IEC104_SOAK_RATE=20000 test_soak
#include <cmath>
#include <cstdio>
#include <fcntl.h>

#include "FaultSupport.h"
#include "support/ConfigXml.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

using namespace fault;

constexpr int STATIONS = 4;
constexpr uint32_t IOA_FIRST = 1;
constexpr uint32_t IOA_COUNT = 100;
constexpr auto T2 = 10s;  // the longest an outstation may wait for an acknowledgement
constexpr uint64_t W = 8;  // the master acknowledges at the latest after w frames

TEST(Soak, EveryStationsLastValueArrivesWithinTheAcknowledgementRules) {
    const double seconds = envNumber("IEC104_SOAK_SECONDS", 20);
    // Objects per second per station; a sanitized build runs several times slower.
    const double rate = envNumber("IEC104_SOAK_RATE", kSanitized ? 4000 : 10000);
    PluginHost host;
    ASSERT_TRUE(host.loaded()) << host.error();

    SimServer sim;
    std::vector<int> st;
    std::vector<StreamConfig> streams;
    std::vector<TestConnection> connections;
    std::vector<TestTag> tags;
    for (int s = 0; s < STATIONS; ++s) {
        StationConfig c;
        c.stream.objects = static_cast<uint64_t>(rate * seconds) + 7 * s;  // a different last value per station
        c.stream.ioaFirst = IOA_FIRST;
        c.stream.ioaCount = IOA_COUNT;
        c.stream.perAsdu = 30;
        c.stream.ratePerSecond = rate;
        std::string error;
        st.push_back(sim.addStation(c, &error));
        ASSERT_GE(st.back(), 0) << error;
        streams.push_back(c.stream);
        // A periodic interrogation every 5 s mixes the master's own I-frames into the stream.
        connections.push_back({s + 1, "SOAK" + std::to_string(s), "127.0.0.1", sim.port(st.back()), 1, 5});
        for (uint32_t i = 0; i < IOA_COUNT; ++i)
            tags.push_back({"S" + std::to_string(s) + "_" + std::to_string(i), "FI", s + 1, IOA_FIRST + i});
    }
    ASSERT_TRUE(sim.start());
    TempFile config(configXml(connections, tags));
    const int TAGS = STATIONS * static_cast<int>(IOA_COUNT);
    auto indexOf = [](int s, uint32_t ioa) { return s * static_cast<int>(IOA_COUNT) + static_cast<int>(ioa - IOA_FIRST); };

    IDDriver* driver = host.create();
    ASSERT_NE(driver, nullptr);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, misplaced{0}, backwards{0};
    std::string failure;
    const auto begin = std::chrono::steady_clock::now();
    {
        // The logger writes every frame to standard output: megabytes a second.
        std::fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);

        // Value j + 1 goes to IOA first + j % count, so every value names its
        // address, and per address the values only grow.
        std::thread reader([&] {
            std::vector<double> last(TAGS, 0.0);
            ExternTagData d{};
            while (!done.load()) {
                for (int i = 0; i < TAGS; ++i) {
                    if (!host.readTagDataByIndex(i, d) || d.value == 0.0) continue;
                    const auto j = static_cast<uint64_t>(d.value) - 1;
                    if (d.value != std::floor(d.value) || j % IOA_COUNT != static_cast<uint64_t>(i) % IOA_COUNT)
                        misplaced.fetch_add(1);
                    if (d.value < last[i]) backwards.fetch_add(1);
                    last[i] = d.value;
                    reads.fetch_add(1);
                }
                std::this_thread::sleep_for(200us);
            }
        });

        if (!driver->start(config.path())) failure = "start failed";
        const auto deadline = std::chrono::milliseconds(static_cast<long>(seconds * 3000)) + 30s;
        auto allArrived = [&] {
            for (int s = 0; s < STATIONS; ++s) {
                if (!sim.stats(st[s]).streamDone) return false;
                ExternTagData d{};
                for (uint32_t ioa = IOA_FIRST; ioa < IOA_FIRST + IOA_COUNT; ++ioa)
                    if (!host.readTagDataByIndex(indexOf(s, ioa), d) || d.value != *streams[s].lastValue(ioa))
                        return false;
            }
            return true;
        };
        if (failure.empty() && !waitFor(allArrived, deadline)) failure = "not every last value arrived";
        done.store(true);
        reader.join();
        host.destroy(driver);

        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(misplaced.load(), 0) << "values read under an index they do not belong to";
    EXPECT_EQ(backwards.load(), 0) << "values read going back";
    EXPECT_GT(reads.load(), 0);

    uint64_t objects = 0;
    for (int s = 0; s < STATIONS; ++s) {
        SCOPED_TRACE("station " + std::to_string(s));
        const StationStats x = sim.stats(st[s]);
        objects += x.streamObjectsSent;
        EXPECT_EQ(x.connections, 1u);
        EXPECT_EQ(x.sequenceErrors, 0u);
        EXPECT_EQ(x.badAcks, 0u);
        EXPECT_EQ(x.protocolErrors, 0u);
        EXPECT_EQ(x.t1Expiries, 0u);
        EXPECT_EQ(x.eventsDropped, 0u);
        EXPECT_LT(x.longestKStall, T2);
        EXPECT_GE(x.acksIn * W + W, x.iFramesOut) << "an acknowledgement at the latest every " << W << " frames";
        EXPECT_GE(x.interrogations, 1u);
        std::printf("station %d: %llu objects in %llu I-frames, %llu acknowledgements, %llu window stalls "
                    "(longest %.3f ms), %llu interrogations\n",
                    s, static_cast<unsigned long long>(x.streamObjectsSent),
                    static_cast<unsigned long long>(x.iFramesOut), static_cast<unsigned long long>(x.acksIn),
                    static_cast<unsigned long long>(x.kStalls), x.longestKStall.count() / 1e6,
                    static_cast<unsigned long long>(x.interrogations));
    }
    std::printf("soak: %d stations, %llu objects in %.1f s (%.0f objects/s), %ld host reads\n", STATIONS,
                static_cast<unsigned long long>(objects), took, objects / took, reads.load());
    sim.stop();
}

}  // namespace
