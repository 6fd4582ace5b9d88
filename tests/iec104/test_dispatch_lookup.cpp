// The connection finds its tags through a private copy of the tag table's
// IOA index. That copy must never serve a table that has since changed: a tag
// added later is found, a cleared table stores nothing, and a tag the
// connection still refers to stays alive.
#include <gtest/gtest.h>

#include "AsduPipelineFixture.h"

namespace {

// One short float, cause 3: IOA (3 octets), IEEE single 2.5, QDS 0.
std::string floatObject(uint32_t ioa) {
    const uint8_t a[3] = {static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(ioa >> 16)};
    return toHex(std::vector<uint8_t>(a, a + 3)) + " 00 00 20 40 00";
}

int countNotFound(const std::vector<std::string>& lines) {
    int n = 0;
    for (const std::string& l : lines) n += l == "DEBUG Tag Not Found";
    return n;
}

TEST(DispatchLookup, FollowsChangesOfTheTagTableMadeAfterTheFirstLookup) {
    AsduPipeline p({10});
    p.decode(13, 3, floatObject(10), 1, false);
    ASSERT_EQ(p.tag(10)->value.load(), 2.5);

    // Added after the connection built its copy.
    ASSERT_TRUE(p.tags->addTag(std::make_unique<TagConfig>("T11", TagType::AI, 11, 1, false, false)));
    p.decode(13, 3, floatObject(11), 1, false);
    EXPECT_EQ(p.tag(11)->value.load(), 2.5);
    EXPECT_EQ(countNotFound(takeLogLines()), 0);

    // Cleared: the connection stores nothing and reports each object, but the
    // tag it held is still a valid object for whoever else has it.
    const std::shared_ptr<TagConfig> held = p.tag(10);
    held->value.store(0.0);
    p.tags->clear();
    p.decode(13, 3, floatObject(10) + " " + floatObject(11), 2, false);
    EXPECT_EQ(held->value.load(), 0.0);
    EXPECT_EQ(countNotFound(takeLogLines()), 2);
}

TEST(DispatchLookup, ManyTagsAreEachFoundAndAMissIsAMiss) {
    struct Set {
        const char* name;
        std::vector<uint32_t> ioas;
        std::vector<uint32_t> misses;
    };
    std::vector<Set> sets(3);
    sets[0].name = "a run of addresses and the highest one";
    for (uint32_t i = 1; i <= 3000; ++i) sets[0].ioas.push_back(i);
    sets[0].ioas.push_back(0xFFFFFF);
    sets[0].misses = {0, 3001, 0xFFFFFE};
    sets[1].name = "every 7th address";
    for (uint32_t i = 0; i < 3000; ++i) sets[1].ioas.push_back(i * 7 + 1);
    sets[1].misses = {0, 2, 3, 21000};
    // High octets repeating the low ones: folded together they collide.
    sets[2].name = "addresses that cluster in one region of the index";
    for (uint32_t x = 0; x < 2048; ++x) sets[2].ioas.push_back(x << 11 | x);
    sets[2].misses = {1, 2048, 2049 << 11, 0x7FFFFF};
    for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        AsduPipeline p(set.ioas);
        for (uint32_t ioa : set.ioas) p.decode(13, 3, floatObject(ioa), 1, false);
        for (uint32_t ioa : set.ioas) ASSERT_EQ(p.tag(ioa)->value.load(), 2.5) << ioa;
        EXPECT_EQ(countNotFound(takeLogLines()), 0);
        for (uint32_t ioa : set.misses) p.decode(13, 3, floatObject(ioa), 1, false);
        EXPECT_EQ(countNotFound(takeLogLines()), static_cast<int>(set.misses.size()));
    }
}

}  // namespace
