// Decoded objects into a real tag table, read back as the host reads them,
// and the tag dump lines.
#include <gtest/gtest.h>

#include "AsduPipelineFixture.h"
#include "IEC104MasterPlugin.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Leaving out timeMs leaves o.time as the default object has it, which is how a test builds an
// object without a time tag.
IEC104InformationObject object(uint32_t ioa, double value, uint8_t cot, uint8_t quality,
                               std::optional<int64_t> timeMs = {}) {
    IEC104InformationObject o;
    o.ioa = ioa;
    o.value = value;
    o.cot = cot;
    o.quality = quality;
    if (timeMs) o.time = system_clock::time_point(milliseconds(*timeMs));
    return o;
}

ExternTagData hostRead(const TagConfig& tag) {
    // The start values are ones no test stores, so a read that returns true but leaves a field
    // unfilled fails the comparison instead of passing as a plausible zero.
    ExternTagData d{-7.0, 0xEE, -7};
    EXPECT_TRUE(read_tag_data_by_index(tag.index, d));
    return d;
}

TEST(Dispatch, StoresTheObjectAndTheHostReadsIt) {
    AsduPipeline p({5, 6});
    const int64_t past = 946684800123;  // a time tag in the past is kept as is
    // 0x81 has both the highest and the lowest quality bit set, so losing either on the way to the
    // host would show.
    ClientHandlerTestAccess::dispatchToTagManager(*p.handler, object(5, 12.5, 3, 0x81, past));
    const ExternTagData d = hostRead(*p.tag(5));
    EXPECT_EQ(d.value, 12.5);
    EXPECT_EQ(d.quality, 0x81);
    EXPECT_EQ(d.timestamp, past);
    EXPECT_EQ(p.tag(5)->cot.load(), 3);
    EXPECT_EQ(p.tag(6)->timestamp.load(), 0);  // the neighbour is untouched
    EXPECT_TRUE(takeLogLines().empty());
}

TEST(Dispatch, ObjectWithoutTimeGetsTheDispatchTime) {
    AsduPipeline p({5});
    // The clock is read on both sides of the dispatch, so the stamp is bounded however slowly the
    // test runs.
    const int64_t before = nowMs();
    ClientHandlerTestAccess::dispatchToTagManager(*p.handler, object(5, 1.0, 20, 0));
    const int64_t after = nowMs();
    const ExternTagData d = hostRead(*p.tag(5));
    EXPECT_GE(d.timestamp, before);
    EXPECT_LE(d.timestamp, after);
}

TEST(Dispatch, WholeAsduEndsInTheTagsTheLastObjectWins) {
    // 01 two objects, cause 3, CA 1: IOA 7 SIQ 01, IOA 7 SIQ 80; the tag is analogue
    AsduPipeline p({7});
    // SIQ 80 splits into value bit 0 and quality 0x80. Had the first object won, the tag would
    // hold 1.0 and quality 0.
    p.parse("01 02 03 00 01 00  07 00 00 01  07 00 00 80");
    const ExternTagData d = hostRead(*p.tag(7));
    EXPECT_EQ(d.value, 0.0);
    EXPECT_EQ(d.quality, 0x80);
}

TEST(Dispatch, UnknownAddressStoresNothing) {
    AsduPipeline p({5});
    // The low octet of 0x000105 is 5, so a lookup that cut the address to one octet would wrongly
    // write tag 5.
    ClientHandlerTestAccess::dispatchToTagManager(*p.handler, object(0x000105, 9.0, 3, 0));  // 5 + 256
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"DEBUG Tag Not Found"});
    EXPECT_EQ(p.tag(5)->timestamp.load(), 0);
    EXPECT_EQ(p.tag(5)->value.load(), 0.0);
}

TEST(Dispatch, WithoutTagTableNothingHappens) {
    AsduPipeline p({}, 1, false);
    // Without a table not even the "Tag Not Found" line of an unknown address is logged.
    ClientHandlerTestAccess::dispatchToTagManager(*p.handler, object(5, 1.0, 3, 0));
    p.handler->dumpAllTags();
    EXPECT_TRUE(takeLogLines().empty());
}

class Dump : public ::testing::Test {
protected:
    // The expected dump lines contain calendar times, so the zone is pinned for as long as the
    // fixture lives.
    ScopedTimeZone utc{"UTC"};
};

TEST_F(Dump, EmptyTableLogsOnlyTheHeader) {
    AsduPipeline p({});
    p.handler->dumpAllTags();
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"INFO [RTU1] Tag Snapshot for (0 tags) ----"});
}

TEST_F(Dump, LinesOfFreshAndUpdatedTags) {
    AsduPipeline p({1});
    // A tag never written has timestamp 0, which the dump prints as the start of 1970.
    p.handler->dumpAllTags();
    EXPECT_EQ(takeLogLines(),
              (std::vector<std::string>{
                  "INFO [RTU1] Tag Snapshot for (1 tags) ----",
                  "INFO [RTU1] Tag=T1         IOA=1    Flag=0  Val=0.000000 COT=0  Time=01 01 1970 00:00:00:000"}));

    // Quality 0x90 is printed in decimal as 144, one digit more than the padded column holds, so
    // the line shifts by one.
    ClientHandlerTestAccess::dispatchToTagManager(*p.handler, object(1, -2.25, 20, 0x90, 1715949296789));
    p.handler->dumpAllTags();
    EXPECT_EQ(takeLogLines(),
              (std::vector<std::string>{
                  "INFO [RTU1] Tag Snapshot for (1 tags) ----",
                  "INFO [RTU1] Tag=T1         IOA=1    Flag=144 Val=-2.250000 COT=20 Time=17 05 2024 12:34:56:789"}));
}

}  // namespace
