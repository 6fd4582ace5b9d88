// TagManager: duplicate rules with their log lines, lookups, clear, snapshot,
// tags built in the manager's own storage, and how long tags live.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/CaptureFd.h"
#include "log/Logger.h"
#include "tags/TagIndex.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

namespace {

// Checks which tags a manager accepts, under which name, IOA and position it then finds them, and
// what keeps their memory alive. Tags come in through addTag, which takes over one made by
// makeTag, or through emplaceTag, which builds one inside the manager. getTagByIndex counts within
// one manager, while a tag's index field is its position in the host table g_tagIndex, which
// managers share. Tests that compare that field open a TagIndexBuild before the first tag, so that
// numbering starts at 0 instead of following what earlier tests left in the table.
std::unique_ptr<TagConfig> makeTag(const std::string& name, unsigned int ioa, TagType type = TagType::AI) {
    return std::make_unique<TagConfig>(name, type, ioa, 1, false, false);
}

// Runs `body` with the logger writing to a captured standard output and
// returns what it wrote (shutdown flushes every queued line).
template <typename Body>
std::string loggedDuring(Body body) {
    // The capture is in place before the logger starts and outlives its shutdown, so the lines
    // written in between land in it.
    CaptureFd out(1);
    Logger::setLevel(Logger::DEBUG);
    Logger::init();
    body();
    Logger::shutdown();
    // Read only after the shutdown. A line still queued would be absent here, and a check that
    // some text does not appear could then pass by accident.
    return out.text();
}

// One attempt to add a second tag. expectedLine and forbidden work as a pair: a refusal must name
// one cause and stay silent about the other, which is how the order of the two checks becomes
// visible.
struct DuplicateCase {
    const char* label;
    const char* name;  // second tag; the first is "A" at IOA 1
    unsigned int ioa;
    bool accepted;
    const char* expectedLine;  // must appear ("" = none)
    const char* forbidden;     // must not appear
};

// The order shows in the third case: "A" at IOA 1 clashes in both ways, yet only the name line may
// appear.
TEST(TagManagerTest, SecondTagIsRefusedByNameFirstThenByIoa) {
    const DuplicateCase cases[] = {
        {"same name", "A", 2, false, "Duplicate tag name: A\n", "Duplicate IOA"},
        {"same IOA", "B", 1, false, "Duplicate IOA: 1\n", "Duplicate tag name"},
        {"same name and IOA", "A", 1, false, "Duplicate tag name: A\n", "Duplicate IOA"},
        {"distinct", "B", 2, true, "", "Duplicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TagIndexBuild build;  // keeps the host table of this test to itself
        TagManager manager;
        bool accepted = false;
        // The ASSERT leaves only this lambda when it fails, not the test. accepted then keeps its
        // initial false.
        std::string log = loggedDuring([&] {
            ASSERT_TRUE(manager.addTag(makeTag("A", 1)));
            accepted = manager.addTag(makeTag(c.name, c.ioa));
        });
        EXPECT_EQ(accepted, c.accepted);
        // The attempt line is written for refused tags too.
        EXPECT_NE(log.find(std::string("Adding  tag name : ") + c.name + " & IOA : " + std::to_string(c.ioa) + " \n"),
                  std::string::npos)
            << log;
        // An accepted tag has no line to look for; its forbidden text "Duplicate" covers both
        // kinds of refusal instead.
        if (*c.expectedLine) {
            EXPECT_NE(log.find(c.expectedLine), std::string::npos) << log;
        }
        EXPECT_EQ(log.find(c.forbidden), std::string::npos) << log;

        // A refusal changes nothing: the first tag keeps its name, IOA and position.
        std::size_t expected = c.accepted ? 2 : 1;
        EXPECT_EQ(manager.listTags().size(), expected);
        // Manager position and host index agree here because the open build holds this one
        // manager's tags. After a refusal expected is 1, so position 0 is filled and position 1
        // must be empty.
        EXPECT_EQ(manager.getTagByIndex(expected - 1)->index, expected - 1);
        EXPECT_FALSE(manager.getTagByIndex(expected));
        EXPECT_EQ(manager.getTagByIOA(1)->name, "A");
        EXPECT_EQ(manager.findTagByIOA(1), std::optional<std::string>("A"));
        build.publish();
        EXPECT_EQ(g_tagIndex.size(), expected);
    }
}

TEST(TagManagerTest, EmptyTagIsRefusedWithItsLine) {
    TagManager manager;
    // Starts as true, so the false expected below can only come from addTag.
    bool accepted = true;
    std::string log = loggedDuring([&] { accepted = manager.addTag(nullptr); });
    EXPECT_FALSE(accepted);
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("Adding Tag Fail for Tag name -  , no IOA found\n"), std::string::npos) << log;
    // The attempt line quotes a name and an IOA, which a null pointer does not have. The searched
    // text has two spaces and a small t, so the failure line "Adding Tag Fail" does not match it.
    EXPECT_EQ(log.find("Adding  tag"), std::string::npos) << log;
    EXPECT_FALSE(manager.getTagByIndex(0));
}

TEST(TagManagerTest, NamesAndIoasAreUniquePerManagerOnly) {
    TagIndexBuild build;
    TagManager a;
    TagManager b;
    EXPECT_TRUE(a.addTag(makeTag("P", 7)));
    EXPECT_TRUE(b.addTag(makeTag("P", 7)));
    // Different pointers prove that each manager answers with its own tag, although name and IOA
    // are equal.
    EXPECT_NE(a.getTagByIOA(7), b.getTagByIOA(7));
    // Host positions run across managers in order of acceptance.
    EXPECT_EQ(a.getTagByIOA(7)->index, 0u);
    EXPECT_EQ(b.getTagByIOA(7)->index, 1u);
}

TEST(TagManagerTest, ValueReadsTruncateTowardZeroAndRejectUnrepresentable) {
    TagManager manager;
    ASSERT_TRUE(manager.addTag(makeTag("V", 1)));
    std::shared_ptr<TagConfig> tag = manager.getTagByIOA(1);

    // The limits are those of a 64-bit long. -2^63 is its smallest value and is exact as a double,
    // so it is read. +2^63 is one more than the largest long; that largest long itself rounds up
    // to 2^63 as a double, so a plain "not greater than max" comparison would let it through.
    // Converting an out-of-range value, NaN or infinity to long is undefined in C++, hence
    // nullopt. -2.9 gives -2, where rounding down would give -3.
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
        // Stored directly in the tag, so that readTagValue is tested apart from writeTagValue.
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
    // Held across clear to show later that position 0 still leads to the same object, not to an
    // equal copy.
    std::shared_ptr<TagConfig> first = manager.getTagByIndex(0);
    manager.clear();

    EXPECT_FALSE(manager.getTagByIOA(1));
    EXPECT_FALSE(manager.getTagConfig("A"));
    EXPECT_FALSE(manager.findTagByIOA(2));
    EXPECT_TRUE(manager.listTags().empty());
    EXPECT_TRUE(manager.snapshot().empty());
    EXPECT_EQ(manager.getTagByIndex(0), first);

    // The same name and IOA are accepted again, since the duplicate rules no longer see the
    // cleared tags. Positions 0 and 1 stay taken by the old A and B, so the new tag gets position
    // 2.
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
    std::shared_ptr<TagConfig> live = manager.getTagByIOA(11);
    live->value.store(-3.5);
    live->cot.store(3);
    live->timestamp.store(1700000000123);
    live->quality.store(0x81);

    auto snaps = manager.snapshot();
    ASSERT_EQ(snaps.size(), 2u);
    // Entries are told apart by name, so the test does not depend on the order of the snapshot.
    for (const TagSnapshot& s : snaps) {
        SCOPED_TRACE(s.name);
        // The tag keeps its time as a count of milliseconds, the snapshot as a time point.
        // Converting back makes them comparable; a tag never updated gives 0, the epoch.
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

// The raw pointers returned by emplaceTag are kept while more tags are built, then compared with
// each lookup. Growth past the reserved room must neither move a tag nor lose it from the name,
// IOA or position lookup.
TEST(TagManagerTest, BuiltTagsAreFoundAndStayInPlaceWhateverRoomWasReserved) {
    struct Case {
        const char* what;
        std::size_t reserved, count;
        // With a step of 65536 the addresses are 1, 65537, 131073 and so on: the low 16 bits are 1
        // in each of them, so a lookup must take the upper bits into account.
        uint32_t ioaStep;    // addresses 1, 1 + step, ...
        const char* prefix;  // of the names
        bool nameRoom;       // the names' length given with the reservation
    };
    // The prefix has 39 characters, so the names for 0 to 9 take 40 octets each.
    const char* const longer = "Substation North / Feeder 12 / breaker ";
    const Case cases[] = {
        {"nothing reserved, one tag", 0, 1, 1, "t", false},
        {"nothing reserved, growing", 0, 300, 1, "t", false},
        {"exactly the reserved count", 10, 10, 1, "t", false},
        {"one more than reserved", 10, 11, 1, "t", false},
        {"far beyond the reserved room", 10, 1000, 1, "t", false},
        {"addresses sharing their low 16 bits", 100, 2000, 65536, "t", false},
        {"long names in the room reserved for them", 10, 10, 1, longer, true},
        {"long names beyond the room reserved", 10, 40, 1, longer, true},
        {"long names, no room given for them", 10, 200, 1, longer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagIndexBuild build;  // keeps the host table of this test to itself
        TagManager manager;
        // Set before the first tag is built, as the loop below expects this owner on each tag, and
        // as one shared object rather than a copy per tag.
        manager.setOwner(TagOwner{"RTU9", 9, nullptr});
        std::size_t nameOctets = 0;
        // Without nameRoom the loop does not run and 0 octets are announced. With it, ten long
        // names give 400 octets; the case with 40 tags then needs 10 * 40 + 30 * 41 = 1630.
        for (std::size_t i = 0; c.nameRoom && i < c.reserved; ++i)
            nameOctets += (c.prefix + std::to_string(i)).size();
        manager.reserve(c.reserved, nameOctets);
        std::vector<TagConfig*> built;
        for (std::size_t i = 0; i < c.count; ++i) {
            TagConfig* tag = manager.emplaceTag(c.prefix + std::to_string(i), TagType::FI,
                                                static_cast<unsigned int>(1 + i * c.ioaStep), 2, true, false);
            ASSERT_NE(tag, nullptr) << i;
            built.push_back(tag);
        }
        // Tags built earlier were not moved by the later ones.
        for (std::size_t i = 0; i < c.count; ++i) {
            const unsigned int ioa = static_cast<unsigned int>(1 + i * c.ioaStep);
            const std::string name = c.prefix + std::to_string(i);
            ASSERT_EQ(manager.getTagByIOA(ioa).get(), built[i]) << i;
            ASSERT_EQ(manager.getTagConfig(name).get(), built[i]) << i;
            ASSERT_EQ(manager.getTagByIndex(i).get(), built[i]) << i;
            EXPECT_EQ(built[i]->name, name);
            EXPECT_EQ(built[i]->ioa, ioa);
            EXPECT_EQ(built[i]->dataClass, 2);
            EXPECT_TRUE(built[i]->log);
            ASSERT_NE(built[i]->owner, nullptr);
            EXPECT_EQ(built[i]->owner, built[0]->owner);
            EXPECT_EQ(built[i]->owner->connection, "RTU9");
            EXPECT_EQ(built[i]->index, i);
            // Only wider steps leave a gap after an address; with step 1 the next address belongs
            // to the next tag.
            if (c.ioaStep > 1) {
                EXPECT_FALSE(manager.getTagByIOA(ioa + 1)) << i;
            }
        }
        EXPECT_FALSE(manager.getTagByIOA(0));
        // The first address past the last tag: with 10 tags and step 1 the last one is at 10 and
        // this asks for 11.
        EXPECT_FALSE(manager.getTagByIOA(static_cast<unsigned int>(1 + c.count * c.ioaStep)));
        EXPECT_EQ(manager.listTags().size(), c.count);
        EXPECT_FALSE(manager.getTagConfig(c.prefix + std::to_string(c.count)));
        EXPECT_EQ(manager.readTagValue(c.prefix + std::to_string(c.count - 1)), std::optional<long>(0));
        // The duplicate rules of addTag hold for built tags too.
        const std::string firstName = std::string(c.prefix) + "0";
        // A taken name with a free IOA, then a free name with the taken IOA 1. 0xFFFFFF, 0xFFFFFE
        // and 0xFFFFFD are unused in each case: the dense ones end at 1000 at most, the wide one
        // has 0001 in the low 16 bits.
        EXPECT_EQ(manager.emplaceTag(firstName, TagType::FI, 0xFFFFFF, 1, false, false), nullptr);
        EXPECT_EQ(manager.emplaceTag("other", TagType::FI, 1, 1, false, false), nullptr);
        EXPECT_FALSE(manager.addTag(makeTag(firstName, 0xFFFFFF)));
        EXPECT_EQ(manager.listTags().size(), c.count);
        // A tag handed over, then one built again: positions in order of acceptance.
        ASSERT_TRUE(manager.addTag(makeTag("given", 0xFFFFFE)));
        TagConfig* after = manager.emplaceTag("after", TagType::FI, 0xFFFFFD, 1, false, false);
        ASSERT_NE(after, nullptr);
        // The refused attempts used up no position, so the next accepted tag follows directly on
        // the last built one.
        EXPECT_EQ(manager.getTagByIndex(c.count)->name, "given");
        EXPECT_EQ(manager.getTagByIndex(c.count + 1).get(), after);
        EXPECT_EQ(manager.getTagByIOA(0xFFFFFD).get(), after);
        EXPECT_EQ(manager.getTagByIndex(c.count - 1).get(), built.back());
        EXPECT_FALSE(manager.getTagByIndex(c.count + 2));
        build.publish();
        EXPECT_EQ(g_tagIndex.size(), c.count + 2);
        EXPECT_EQ(g_tagIndex.at(c.count - 1).get(), built.back());
        EXPECT_EQ(g_tagIndex.at(c.count + 1).get(), after);
    }
}

// Ownership is taken away one holder at a time: first the manager, then the host table, then the
// last pointer. The weak pointer reports whether the tags still exist without keeping them alive.
TEST(TagManagerTest, TagsLiveWhileAPointerOrTheHostTableHoldsThem) {
    std::shared_ptr<TagConfig> fromIndex;
    std::weak_ptr<TagConfig> stored;
    {
        TagIndexBuild build;
        auto manager = std::make_shared<TagManager>();
        manager->reserve(2);
        ASSERT_NE(manager->emplaceTag("built", TagType::AI, 1, 1, false, false), nullptr);
        ASSERT_TRUE(manager->addTag(makeTag("given", 2)));
        build.publish();
        fromIndex = g_tagIndex.at(0);
        stored = manager->getTagByIOA(2);
    }
    // The manager is gone; the host table still holds its tags.
    ASSERT_FALSE(stored.expired());
    EXPECT_EQ(g_tagIndex.at(1)->name, "given");
    {
        // Publishing a build without tags replaces the table by an empty one, which drops the
        // table's hold on the two tags.
        TagIndexBuild empty;
        empty.publish();
    }
    // Replaced table: a pointer the table handed out keeps the tags readable.
    EXPECT_EQ(g_tagIndex.size(), 0u);
    // fromIndex points to "built" while stored watches "given", so a pointer to one tag keeps the
    // manager's other tag alive as well.
    ASSERT_FALSE(stored.expired());
    fromIndex->value.store(4.5);
    EXPECT_EQ(fromIndex->load().value, 4.5);
    EXPECT_EQ(fromIndex->name, "built");
    fromIndex.reset();
    // Nothing holds them any more: freed, not kept by a cycle.
    EXPECT_TRUE(stored.expired());
}

}  // namespace
