// A connection's IOA index finds exactly the tags it was given, whether the
// addresses are dense (a table by offset) or scattered (a hash table), also
// after it is rebuilt with other addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tags/IoaTable.h"

namespace {

std::vector<std::shared_ptr<TagConfig>> tagsAt(const std::vector<uint32_t>& ioas) {
    std::vector<std::shared_ptr<TagConfig>> tags;
    for (uint32_t ioa : ioas)
        tags.push_back(std::make_shared<TagConfig>("T" + std::to_string(ioa), TagType::AI, ioa, 1, false, false));
    return tags;
}

std::vector<uint32_t> range(uint32_t from, uint32_t count, uint32_t step = 1) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(from + i * step);
    return out;
}

TEST(IoaTable, FindsEveryListedAddressAndNothingElse) {
    struct Case {
        const char* what;
        std::vector<uint32_t> ioas;
    };
    const std::vector<Case> cases = {
        {"one tag", {7}},
        {"one tag at address 0", {0}},
        {"dense from 1", range(1, 1000)},
        {"dense with gaps (every 4th)", range(100, 250, 4)},
        {"just too sparse for the offset table (every 5th)", range(100, 250, 5)},
        {"scattered over 24 bits", {1, 0x000100, 0x010000, 0x7FFFFF, 0xFFFFFF, 12345, 0x00ABCD}},
        {"top of the 24-bit range, dense", range(0xFFFFFF - 99, 100)},
        {"full 32-bit addresses", {0xFFFFFFFFu, 0xFFFFFFFEu, 0}},
    };
    IoaTable table;
    EXPECT_EQ(table.find(1), nullptr);
    uint64_t version = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<TagConfig>> tags = tagsAt(c.ioas);
        // Rebuilt in the same table: nothing of the previous case may remain.
        table.assign(tags, ++version);
        EXPECT_EQ(table.version(), version);
        EXPECT_EQ(table.size(), c.ioas.size());
        // Every listed tag is visited once (the marking of a lost link relies on it).
        std::vector<uint32_t> visited, listed = c.ioas;
        table.forEachTag([&](TagConfig* tag) { visited.push_back(tag->ioa); });
        std::sort(visited.begin(), visited.end());
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(visited, listed);
        for (const std::shared_ptr<TagConfig>& tag : tags) ASSERT_EQ(table.find(tag->ioa), tag.get()) << tag->ioa;
        // Around every listed address, below and above the whole range, and
        // the addresses of the other cases.
        std::vector<uint32_t> probes = {0, 1, 2, 6, 8, 99, 1001, 0x1000000, 0xFFFFFFFFu, 0x80000000u};
        for (uint32_t ioa : c.ioas) probes.insert(probes.end(), {ioa - 1, ioa + 1, ioa + 2});
        for (const Case& other : cases) probes.insert(probes.end(), other.ioas.begin(), other.ioas.end());
        for (uint32_t ioa : probes) {
            TagConfig* found = table.find(ioa);
            bool listed = false;
            for (uint32_t l : c.ioas) listed = listed || l == ioa;
            if (listed) {
                ASSERT_NE(found, nullptr) << ioa;
                EXPECT_EQ(found->ioa, ioa);
            } else {
                EXPECT_EQ(found, nullptr) << ioa;
            }
        }
    }
    table.assign({}, ++version);
    EXPECT_EQ(table.find(7), nullptr);
    EXPECT_EQ(table.find(0), nullptr);
}

}  // namespace
