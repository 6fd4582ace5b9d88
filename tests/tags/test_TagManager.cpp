// TagManager: duplicate rules with their log lines, lookups, clear, snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "support/CaptureFd.h"
#include "log/Logger.h"
#include "tags/TagIndex.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

namespace {

// Checks one manager at a time through its public calls: tags go in by addTag, then lookups,
// positions, values and log lines are compared with what was added. Log lines are captured by
// running the calls inside loggedDuring. Tests that check host positions open a TagIndexBuild
// before adding tags, because accepted tags join the build open on the thread and reach the shared
// g_tagIndex only on publish.
std::unique_ptr<TagConfig> makeTag(const std::string& name, unsigned int ioa, TagType type = TagType::AI) {
    return std::make_unique<TagConfig>(name, type, ioa, 1, false, false);
}

// Runs `body` with the logger writing to a captured standard output and
// returns what it wrote (shutdown flushes every queued line).
template <typename Body>
std::string loggedDuring(Body body) {
    // The capture starts before the logger and is read after the logger has stopped, so it spans
    // all output of body. The DEBUG level is not put back afterwards.
    CaptureFd out(1);
    Logger::setLevel(Logger::DEBUG);
    Logger::init();
    body();
    Logger::shutdown();
    return out.text();
}

// One second tag to offer after the first, with the outcome and the log text it should cause.
struct DuplicateCase {
    const char* label;
    const char* name;  // second tag; the first is "A" at IOA 1
    unsigned int ioa;
    bool accepted;
    const char* expectedLine;  // must appear ("" = none)
    const char* forbidden;     // must not appear
};

TEST(TagManagerTest, SecondTagIsRefusedByNameFirstThenByIoa) {
    const DuplicateCase cases[] = {
        {"same name", "A", 2, false, "Duplicate tag name: A\n", "Duplicate IOA"},
        {"same IOA", "B", 1, false, "Duplicate IOA: 1\n", "Duplicate tag name"},
        {"same name and IOA", "A", 1, false, "Duplicate tag name: A\n", "Duplicate IOA"},
        {"distinct", "B", 2, true, "", "Duplicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh build and manager for each case make host positions start at 0 again.
        TagIndexBuild build;  // keeps the host table of this test to itself
        TagManager manager;
        bool accepted = false;
        std::string log = loggedDuring([&] {
            // A failed ASSERT here leaves only the lambda, so the logger is still shut down and
            // accepted stays false.
            ASSERT_TRUE(manager.addTag(makeTag("A", 1)));
            accepted = manager.addTag(makeTag(c.name, c.ioa));
        });
        EXPECT_EQ(accepted, c.accepted);
        // The attempt line is written for refused tags too.
        EXPECT_NE(log.find(std::string("Adding  tag name : ") + c.name + " & IOA : " + std::to_string(c.ioa) + " \n"),
                  std::string::npos)
            << log;
        if (*c.expectedLine) {
            EXPECT_NE(log.find(c.expectedLine), std::string::npos) << log;
        }
        // With both name and IOA taken, the absence of the IOA line shows that the name check
        // comes first and ends the attempt.
        EXPECT_EQ(log.find(c.forbidden), std::string::npos) << log;

        // A refusal changes nothing: the first tag keeps its name, IOA and position.
        std::size_t expected = c.accepted ? 2 : 1;
        EXPECT_EQ(manager.listTags().size(), expected);
        // With "distinct" accepted, expected is 2 and the last tag sits at position 1; after a
        // refusal it is 1 and the last is still "A" at 0. Manager and host positions agree because
        // only this manager adds to the build.
        EXPECT_EQ(manager.getTagByIndex(expected - 1)->index, expected - 1);
        EXPECT_FALSE(manager.getTagByIndex(expected));
        // In the "same IOA" case this shows that the refused "B" did not take over address 1.
        EXPECT_EQ(manager.getTagByIOA(1)->name, "A");
        EXPECT_EQ(manager.findTagByIOA(1), std::optional<std::string>("A"));
        // Publishing after the checks shows that a refused tag left no entry in the host table
        // either.
        build.publish();
        EXPECT_EQ(g_tagIndex.size(), expected);
    }
}

TEST(TagManagerTest, EmptyTagIsRefusedWithItsLine) {
    TagManager manager;
    // Starts as true so that the check below can pass only if addTag really returned false.
    bool accepted = true;
    std::string log = loggedDuring([&] { accepted = manager.addTag(nullptr); });
    EXPECT_FALSE(accepted);
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("Adding Tag Fail for Tag name -  , no IOA found\n"), std::string::npos) << log;
    // Unlike a duplicate, a null tag is turned away before the attempt line is written.
    EXPECT_EQ(log.find("Adding  tag"), std::string::npos) << log;
    EXPECT_FALSE(manager.getTagByIndex(0));
}

TEST(TagManagerTest, NamesAndIoasAreUniquePerManagerOnly) {
    TagIndexBuild build;
    TagManager a;
    TagManager b;
    EXPECT_TRUE(a.addTag(makeTag("P", 7)));
    EXPECT_TRUE(b.addTag(makeTag("P", 7)));
    EXPECT_NE(a.getTagByIOA(7), b.getTagByIOA(7));
    // Host positions run across managers in order of acceptance.
    EXPECT_EQ(a.getTagByIOA(7)->index, 0u);
    // Both tags are first in their own manager, yet the host index goes on counting from the tag
    // of a.
    EXPECT_EQ(b.getTagByIOA(7)->index, 1u);
}

TEST(TagManagerTest, ValueReadsTruncateTowardZeroAndRejectUnrepresentable) {
    TagManager manager;
    ASSERT_TRUE(manager.addTag(makeTag("V", 1)));
    std::shared_ptr<TagConfig> tag = manager.getTagByIOA(1);

    // The limits are those of a 64-bit long. Its minimum, -2^63, is exact as a double and must be
    // read, while 2^63 is one above the maximum and gives no value. Truncation turns -2.9 into -2,
    // where rounding down would give -3.
    const struct {
        double stored;
        std::optional<long> read;
    } cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {0.0, 0},
        {-9223372036854775808.0, std::numeric_limits<long>::min()},
        {9223372036854775808.0, std::nullopt},
        {-1e300, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The stored double is set directly, because writeTagValue is given whole numbers here and
        // the cases need fractions, NaN and infinity.
        tag->value.store(c.stored);
        EXPECT_EQ(manager.readTagValue("V"), c.read);
    }
    EXPECT_EQ(manager.readTagValue("v"), std::nullopt);  // names are case-sensitive

    EXPECT_TRUE(manager.writeTagValue("V", 7));
    EXPECT_EQ(tag->value.load(), 7.0);
    EXPECT_FALSE(manager.writeTagValue("missing", 1));
}

TEST(TagManagerTest, ClearHidesTagsFromLookupsButKeepsPositions) {
    TagManager manager;
    ASSERT_TRUE(manager.addTag(makeTag("A", 1)));
    ASSERT_TRUE(manager.addTag(makeTag("B", 2)));
    // Holding the pointer lets the later checks tell the old "A" from a new tag with the same name
    // and IOA.
    std::shared_ptr<TagConfig> first = manager.getTagByIndex(0);
    manager.clear();

    EXPECT_FALSE(manager.getTagByIOA(1));
    EXPECT_FALSE(manager.getTagConfig("A"));
    EXPECT_FALSE(manager.findTagByIOA(2));
    EXPECT_TRUE(manager.listTags().empty());
    EXPECT_TRUE(manager.snapshot().empty());
    // Positions handed out earlier must keep meaning the same tag, so access by index still works
    // after clear.
    EXPECT_EQ(manager.getTagByIndex(0), first);

    // The name and IOA are free again after clear, so this is no duplicate. The new tag takes
    // position 2, after the two old ones, and lookups by name find it rather than the old "A" at
    // 0.
    ASSERT_TRUE(manager.addTag(makeTag("A", 1)));
    EXPECT_NE(manager.getTagByIndex(2), first);
    EXPECT_EQ(manager.getTagByIndex(2)->name, "A");
    EXPECT_EQ(manager.getTagByIndex(0), first);
    EXPECT_EQ(manager.getTagConfig("A"), manager.getTagByIndex(2));
}

TEST(TagManagerTest, SnapshotCopiesLiveFields) {
    TagManager manager;
    ASSERT_TRUE(manager.addTag(makeTag("fresh", 10)));
    ASSERT_TRUE(manager.addTag(makeTag("live", 11)));
    // These fields are set on the shared tag after it was added, so the snapshot has to read their
    // current values.
    std::shared_ptr<TagConfig> live = manager.getTagByIOA(11);
    live->value.store(-3.5);
    live->cot.store(3);
    live->timestamp.store(1700000000123);
    live->quality.store(0x81);

    auto snaps = manager.snapshot();
    ASSERT_EQ(snaps.size(), 2u);
    // Tags are told apart by name, so the test does not depend on the order of the snapshot.
    for (const TagSnapshot& s : snaps) {
        SCOPED_TRACE(s.name);
        // The tag stores milliseconds as a number and the snapshot a time point; converting back
        // must give 1700000000123, and 0 for a tag never updated.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.timestamp.time_since_epoch()).count();
        if (s.name == "fresh") {
            EXPECT_EQ(s.ioa, 10u);
            EXPECT_EQ(s.value, 0.0);
            EXPECT_EQ(s.cot, 0);
            EXPECT_EQ(ms, 0);
            EXPECT_EQ(s.quality, 0);
        } else {
            ASSERT_EQ(s.name, "live");
            EXPECT_EQ(s.ioa, 11u);
            EXPECT_EQ(s.value, -3.5);
            EXPECT_EQ(s.cot, 3);
            EXPECT_EQ(ms, 1700000000123);
            EXPECT_EQ(s.quality, 0x81);
        }
    }
}

}  // namespace
