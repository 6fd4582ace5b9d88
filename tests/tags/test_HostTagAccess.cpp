// Host access by index: range rules, the failure line, per-manager positions,
// whole-table replacement, and reads racing a rebuild of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "support/CaptureFd.h"
#include "tags/TagIndex.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

namespace {

std::unique_ptr<TagConfig> makeTag(const std::string& name, unsigned int ioa) {
    return std::make_unique<TagConfig>(name, TagType::AI, ioa, 1, false, false);
}

// Publishes a host table of `count` tags (one manager) and keeps the manager.
std::shared_ptr<TagManager> publishTags(std::size_t count, const std::string& prefix = "t") {
    auto manager = std::make_shared<TagManager>();
    TagIndexBuild build;
    build.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        manager->addTag(makeTag(prefix + std::to_string(i), static_cast<unsigned int>(i)));
    }
    build.publish();
    return manager;
}

TEST(HostTagAccessTest, ThreeTagsServeIndicesZeroToTwoOnly) {
    auto manager = publishTags(3);
    manager->getTagByIndex(1)->value.store(12.5);
    manager->getTagByIndex(1)->quality.store(0x90);
    manager->getTagByIndex(1)->timestamp.store(1700000000001);

    ExternTagData data{};
    ASSERT_TRUE(read_tag_data_by_index(1, data));
    EXPECT_EQ(data.value, 12.5);
    EXPECT_EQ(data.quality, 0x90);
    EXPECT_EQ(data.timestamp, 1700000000001);
    // Never updated: all zero.
    data = ExternTagData{9.0, 9, 9};
    ASSERT_TRUE(read_tag_data_by_index(2, data));
    EXPECT_EQ(data.value, 0.0);
    EXPECT_EQ(data.quality, 0);
    EXPECT_EQ(data.timestamp, 0);

    const struct {
        std::size_t index;
        const char* line;
    } misses[] = {
        {3, "Read Tag Fail: Tag Index 3\n"},
        {SIZE_MAX, "Read Tag Fail: Tag Index 18446744073709551615\n"},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss.index);
        ExternTagData untouched{1.5, 7, 42};
        CaptureFd out(1);
        EXPECT_FALSE(read_tag_data_by_index(miss.index, untouched));
        EXPECT_EQ(read_tag_by_index_direct(miss.index), 0.0);
        write_tag_by_index_direct(miss.index, 3.0);
        EXPECT_EQ(out.text(), miss.line);  // the direct functions stay silent
        EXPECT_EQ(untouched.value, 1.5);
        EXPECT_EQ(untouched.quality, 7);
        EXPECT_EQ(untouched.timestamp, 42);
    }
}

TEST(HostTagAccessTest, IndicesFromMaxTagsOnAreNotServed) {
    auto manager = publishTags(MAX_TAGS + 1);
    ASSERT_EQ(g_tagIndex.size(), 10001u);
    ASSERT_TRUE(g_tagIndex.at(10000));  // stored, just not reachable by host index

    ExternTagData data{};
    EXPECT_TRUE(read_tag_data_by_index(9999, data));
    CaptureFd out(1);
    EXPECT_FALSE(read_tag_data_by_index(10000, data));
    EXPECT_EQ(out.text(), "Read Tag Fail: Tag Index 10000\n");

    write_tag_by_index_direct(10000, 4.0);
    EXPECT_EQ(g_tagIndex.at(10000)->value.load(), 0.0);
    write_tag_by_index_direct(9999, 4.0);
    EXPECT_EQ(read_tag_by_index_direct(9999), 4.0);
    // The per-manager position is not bounded by MAX_TAGS.
    writeTagByIndex(*manager, 10000, 6.0);
    EXPECT_EQ(readTagByIndex(*manager, 10000), 6.0);
}

TEST(HostTagAccessTest, HostAndPerManagerIndicesOfInterleavedConnections) {
    TagManager a;
    TagManager b;
    {
        TagIndexBuild build;
        a.addTag(makeTag("A1", 1));
        b.addTag(makeTag("B1", 1));
        a.addTag(makeTag("A1", 2));  // refused: the next tag closes up
        a.addTag(makeTag("A2", 2));
        build.publish();
    }
    ASSERT_EQ(g_tagIndex.size(), 3u);
    const char* hostOrder[] = {"A1", "B1", "A2"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_tagIndex.at(i)->name, hostOrder[i]);
        EXPECT_EQ(g_tagIndex.at(i)->index, i);
    }

    write_tag_by_index_direct(2, 5.0);  // A2
    EXPECT_EQ(read_tag_by_index_direct(2), 5.0);
    EXPECT_EQ(readTagByIndex(a, 1), 5.0);
    writeTagByIndex(b, 0, 8.0);  // B1
    EXPECT_EQ(read_tag_by_index(&b, 0), 8.0);
    EXPECT_EQ(read_tag_by_index_direct(1), 8.0);
    write_tag_by_index(&a, 0, 9.0);
    EXPECT_EQ(read_tag_by_index_direct(0), 9.0);

    EXPECT_EQ(readTagByIndex(b, 1), 0.0);
    writeTagByIndex(b, 1, 1.0);  // no tag there: no effect
    EXPECT_EQ(read_tag_by_index(nullptr, 0), 0.0);
    write_tag_by_index(nullptr, 0, 1.0);
}

TEST(HostTagAccessTest, PublishReplacesTheTableAndAnUnpublishedBuildChangesNothing) {
    auto first = publishTags(3, "first");
    auto second = publishTags(2, "second");
    ASSERT_EQ(g_tagIndex.size(), 2u);
    EXPECT_EQ(g_tagIndex.at(0), second->getTagByIndex(0));
    EXPECT_EQ(second->getTagByIndex(1)->index, 1u);
    ExternTagData data{};
    CaptureFd out(1);
    EXPECT_FALSE(read_tag_data_by_index(2, data));  // the first run's third tag is gone
    out.text();

    second->getTagByIndex(0)->value.store(42.0);
    {
        TagIndexBuild abandoned;
        TagManager lost;
        lost.addTag(makeTag("x", 1));
        lost.addTag(makeTag("y", 2));
        lost.addTag(makeTag("z", 3));
    }
    ASSERT_EQ(g_tagIndex.size(), 2u);
    ASSERT_TRUE(read_tag_data_by_index(0, data));
    EXPECT_EQ(data.value, 42.0);

    // Without an open build a tag goes straight into the live table.
    TagManager standalone;
    standalone.addTag(makeTag("s", 1));
    EXPECT_EQ(g_tagIndex.size(), 3u);
    EXPECT_EQ(standalone.getTagByIndex(0)->index, 2u);
}

TEST(HostTagAccessTest, BuildsOnTwoThreadsNeverMix) {
    constexpr std::size_t count = 2000;
    std::vector<std::shared_ptr<TagManager>> managers(2);
    std::atomic<int> ready{0};
    auto parse = [&](int who) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        managers[who] = publishTags(count, who == 0 ? "a" : "b");
    };
    std::thread t0(parse, 0);
    std::thread t1(parse, 1);
    t0.join();
    t1.join();

    ASSERT_EQ(g_tagIndex.size(), count);
    TagManager* owner = g_tagIndex.at(0) == managers[0]->getTagByIndex(0) ? managers[0].get() : managers[1].get();
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(g_tagIndex.at(i), owner->getTagByIndex(i)) << i;
        ASSERT_EQ(g_tagIndex.at(i)->index, i);
    }
}

// Tables alternate between 3 and 5 tags; every tag of table k holds value k.
// A reader must see a whole table at each read: index 3 and 4 come and go,
// 5 never exists, and 0..2 always read a value one of the tables wrote.
TEST(HostTagAccessTest, ReadsWhileTheTableIsRebuilt) {
    auto setValues = [](TagManager& manager, std::size_t n, double v) {
        for (std::size_t i = 0; i < n; ++i) manager.getTagByIndex(i)->value.store(v);
    };
    auto keep = publishTags(3);
    setValues(*keep, 3, 1.0);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> bad{0};
    std::thread reader([&] {
        ExternTagData data{};
        while (!stop.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < 3; ++i) {
                if (!g_tagIndex.read(i, data) || (data.value != 0.0 && data.value != 1.0 && data.value != 2.0)) {
                    bad.fetch_add(1);
                }
            }
            g_tagIndex.read(4, data);
            if (g_tagIndex.read(5, data)) bad.fetch_add(1);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int round = 0; round < 200; ++round) {
        std::size_t n = round % 2 ? 3 : 5;
        auto manager = publishTags(n, "r" + std::to_string(round) + "_");
        setValues(*manager, n, n == 3 ? 1.0 : 2.0);
        keep = manager;
    }
    while (reads.load() < 1000) std::this_thread::yield();
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// Host threads that read back to back, as a polling host does, must not hold
// off a start: each publish has to get its turn (a reader-preferring lock
// never lets it in once the reads overlap). Readers also check that every
// tag they see sits at its own position, i.e. never half of a swap.
TEST(HostTagAccessTest, BusyReadersDoNotStarvePublish) {
    const unsigned readers = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
    auto keep = publishTags(100);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            ExternTagData data{};
            std::size_t i = r;
            while (!stop.load(std::memory_order_relaxed)) {
                i = (i + 7) % 100;
                if (!g_tagIndex.read(i, data)) bad.fetch_add(1);
                auto tag = g_tagIndex.at(i);
                if (!tag || tag->index != i) bad.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 50; ++round) keep = publishTags(100, "p" + std::to_string(round) + "_");
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_tagIndex.at(0)->name, "p49_0");
}

}  // namespace
