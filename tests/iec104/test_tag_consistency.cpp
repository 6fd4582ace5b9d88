// One update is read as one: the connection thread stores updates through
// the dispatch path while host threads read the same tags, by host index and
// by snapshot. Every field of an update encodes the update's number, so a
// record mixed from two updates is caught by the reader that sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

namespace {

constexpr int TAGS = 4;
constexpr uint8_t NT = 0x40;

// Update n (n >= 1): value n, and the other fields derived from it. The
// quality never has NT of its own, so a link-loss mark is told apart.
int64_t timeOf(uint64_t n) { return static_cast<int64_t>(n) * 3 + 1'600'000'000'000; }
uint8_t qualityOf(uint64_t n) { return static_cast<uint8_t>((n * 37) & 0xBF); }
uint8_t cotOf(uint64_t n) { return static_cast<uint8_t>(n % 61 + 1); }

// Empty when value, quality, time (and cot, when given) belong to one update
// (or to none: the all-zero record of a tag never updated).
std::string mixed(double value, uint8_t quality, int64_t timestamp, int cot = -1) {
    if (value == 0.0) {
        if (quality == 0 && timestamp == 0 && cot <= 0) return "";
    } else {
        const auto n = static_cast<uint64_t>(value);
        const uint8_t q = quality & static_cast<uint8_t>(~NT);
        if (timestamp == timeOf(n) && q == qualityOf(n) && (cot < 0 || cot == cotOf(n))) return "";
    }
    return "value " + std::to_string(value) + " quality " + std::to_string(quality) + " time " +
           std::to_string(timestamp) + " cot " + std::to_string(cot);
}

class TagConsistency : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::setLevel(Logger::ERROR);  // no DEBUG line per added tag
        tags = std::make_shared<TagManager>();
        TagIndexBuild build;
        for (int i = 0; i < TAGS; ++i)
            tags->addTag(std::make_unique<TagConfig>("T" + std::to_string(i), TagType::AI, 100 + i, 1, false, false));
        build.publish();
        MasterInfo info;
        info.name = "RTU1";
        info.tagManager = tags;
        handler = std::make_unique<ClientHandler>(std::move(info));
    }
    void TearDown() override { Logger::setLevel(Logger::DEBUG); }

    // The connection thread's side: `count` updates spread over the tags.
    void writeUpdates(uint64_t count, const std::function<void(uint64_t)>& between = {}) {
        for (uint64_t n = 1; n <= count; ++n) {
            IEC104InformationObject obj;
            obj.ioa = static_cast<uint32_t>(100 + n % TAGS);
            obj.value = static_cast<double>(n);
            obj.cot = cotOf(n);
            obj.quality = qualityOf(n);
            obj.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(timeOf(n)));
            ClientHandlerTestAccess::dispatchToTagManager(*handler, obj);
            if (between) between(n);
        }
    }

    // Readers run until the writer is done; the first mixed record each saw.
    std::vector<std::string> readWhile(const std::function<void()>& writer) {
        std::atomic<bool> done{false};
        std::vector<std::string> firstMixed(4);
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&, r] {
                ExternTagData d{};
                for (std::size_t i = static_cast<std::size_t>(r); !done.load(std::memory_order_relaxed); ++i) {
                    if (!read_tag_data_by_index(i % TAGS, d)) continue;
                    const std::string m = mixed(d.value, d.quality, d.timestamp);
                    if (!m.empty() && firstMixed[r].empty()) firstMixed[r] = m;
                }
            });
        }
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                for (const TagSnapshot& s : tags->snapshot()) {
                    const int64_t ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(s.timestamp.time_since_epoch()).count();
                    const std::string m = mixed(s.value, s.quality, ms, s.cot);
                    if (!m.empty() && firstMixed[3].empty()) firstMixed[3] = m;
                }
            }
        });
        writer();
        done = true;
        for (std::thread& t : readers) t.join();
        return firstMixed;
    }

    std::shared_ptr<TagManager> tags;
    std::unique_ptr<ClientHandler> handler;
};

TEST_F(TagConsistency, ReadersNeverSeeTwoUpdatesInOneRecord) {
    const std::vector<std::string> firstMixed = readWhile([&] { writeUpdates(2'000'000); });
    EXPECT_EQ(firstMixed, std::vector<std::string>(4));
    // The last update of each tag is what a reader gets afterwards.
    for (int i = 0; i < TAGS; ++i) {
        ExternTagData d{};
        ASSERT_TRUE(read_tag_data_by_index(static_cast<std::size_t>(i), d));
        const uint64_t last = 2'000'000 - (2'000'000 - static_cast<uint64_t>(i)) % TAGS;
        EXPECT_EQ(d.value, static_cast<double>(last));
        EXPECT_EQ(d.timestamp, timeOf(last));
        EXPECT_EQ(d.quality, qualityOf(last));
    }
}

}  // namespace
