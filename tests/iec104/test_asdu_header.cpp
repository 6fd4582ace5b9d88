// Data unit identifier checks: which received ASDUs reach the tags, and the
// ERROR line for each one that does not.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include "AsduPipelineFixture.h"
#include "iec104/AsduTables.h"
#include "support/CaptureFd.h"

namespace {

// One received ASDU for a station with the given address, the exact log lines it must cause and
// the tags it must change. Empty lists for both mean that the ASDU is dropped or accepted in
// silence.
struct HeaderCase {
    const char* name;
    uint16_t slaveAddress;
    const char* asdu;  // type, VSQ, cause, originator, common address (lo hi), objects
    std::vector<std::string> log;
    // Each entry starts with object address, value, quality and cause. An SIQ of 81 thus appears
    // as value 1.0 with quality 0x80.
    std::vector<TagUpdate> updates;
};

// The addresses that have a tag. 0 is among them so that an interrogation confirmation wrongly
// treated as data would show up, 105 lies just past the five-object sequence, and 99 (63 hex) is
// left out for the row with the unknown address.
const std::vector<uint32_t> IOAS = {0, 1, 10, 11, 100, 101, 102, 103, 104, 105};

class AsduHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(AsduHeader, AcceptsOrRejectsWithItsLine) {
    const HeaderCase& c = GetParam();
    AsduPipeline p(IOAS, c.slaveAddress);
    // The two clock readings enclose nothing but the parse, which keeps the time window handed to
    // mismatch narrow.
    const int64_t before = nowMs();
    p.parse(c.asdu);
    const int64_t after = nowMs();
    // The whole list is compared, so an unexpected extra line fails the row just as a missing one
    // does.
    EXPECT_EQ(takeLogLines(), c.log);
    // All addresses are passed, not just the updated ones. An empty text means that no difference
    // was found.
    EXPECT_EQ(p.mismatch(c.updates, IOAS, before, after), "");
}

const std::string NOT_FOUND = "DEBUG Tag Not Found";

// Rows with several faults fix the order of the checks: type, P/N bit, cause, then common address.
// In the cause octet the low six bits are the cause, 0x40 is P/N and 0x80 is the test bit, so 47
// is cause 7 with P/N and 83 is cause 3 under test. The row names become parts of test names, so
// they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, AsduHeader,
    ::testing::Values(
        // 01 type 1, 01 one object, 03 spontaneous, 00 originator, 01 00 CA 1; IOA 1, SIQ 01
        HeaderCase{"SinglePointAccepted", 1, "01 01 03 00 01 00  01 00 00 01", {}, {{1, 1.0, 0, 3, {}}}},
        HeaderCase{"Type2Unsupported", 1, "02 01 03 00 01 00  01 00 00 01", {"ERROR Unsupported Type ID: 2"}, {}},
        HeaderCase{"Type38Unsupported", 1, "26 01 03 00 01 00  01 00 00 01", {"ERROR Unsupported Type ID: 38"}, {}},
        HeaderCase{"Type104Unsupported", 1, "68 01 03 00 01 00  01 00 00 01", {"ERROR Unsupported Type ID: 104"}, {}},
        HeaderCase{"Type126Unsupported", 1, "7E 01 03 00 01 00  01 00 00 01", {"ERROR Unsupported Type ID: 126"}, {}},
        // the type test comes first: an unsupported type with P/N set and a bad cause
        HeaderCase{"Type255BeforeOtherChecks", 1, "FF 01 7F 00 09 00", {"ERROR Unsupported Type ID: 255"}, {}},
        HeaderCase{"Type120AnyCauseRejected", 1, "78 01 0D 00 01 00  01 00 00 00 00 00 00 00",
                   {"ERROR Wrong COT : 13 for Type ID: 120"}, {}},
        HeaderCase{"Type125CauseSpontaneousRejected", 1, "7D 01 03 00 01 00  01 00 00",
                   {"ERROR Wrong COT : 3 for Type ID: 125"}, {}},
        // interrogation command: 64 type 100, cause 07 act con / 0A act term, IOA 0, QOI 14
        // they reach no tag, not even the one at IOA 0
        HeaderCase{"InterrogationActCon", 1, "64 01 07 00 01 00  00 00 00 14", {}, {}},
        HeaderCase{"InterrogationActTerm", 1, "64 01 0A 00 01 00  00 00 00 14", {}, {}},
        // the P/N test comes before the cause: 0x47 = act con + P/N; 0x7F = P/N + cause 63
        HeaderCase{"NegativeConfirmation", 1, "64 01 47 00 01 00  00 00 00 14",
                   {"ERROR P/N bit set ( negative confirmation ) for Type ID: 100"}, {}},
        HeaderCase{"NegativeBeforeCause", 1, "01 01 7F 00 01 00  01 00 00 01",
                   {"ERROR P/N bit set ( negative confirmation ) for Type ID: 1"}, {}},
        HeaderCase{"SinglePointStationInterrogation", 1, "01 01 14 00 01 00  01 00 00 01", {}, {{1, 1.0, 0, 20, {}}}},
        HeaderCase{"SinglePointCause6", 1, "01 01 06 00 01 00  01 00 00 01", {"ERROR Wrong COT : 6 for Type ID: 1"}, {}},
        HeaderCase{"TimeTaggedCause20", 1, "1E 01 14 00 01 00  01 00 00 01", {"ERROR Wrong COT : 20 for Type ID: 30"},
                   {}},
        HeaderCase{"TimeTaggedSpontaneous", 1, "1E 01 03 00 01 00  01 00 00 01", {}, {{1, 1.0, 0, 3, {}}}},
        // 0x83: T (test) bit with cause 3; the test bit changes nothing
        HeaderCase{"TestBitIgnored", 1, "01 01 83 00 01 00  01 00 00 01", {}, {{1, 1.0, 0, 3, {}}}},
        // VSQ 85: SQ, 5 objects from IOA 100
        HeaderCase{"SequenceOfFive", 1, "01 85 14 00 01 00  64 00 00  01 00 81 01 10",
                   {},
                   {{100, 1.0, 0, 20, {}},
                    {101, 0.0, 0, 20, {}},
                    {102, 1.0, 0x80, 20, {}},
                    {103, 1.0, 0, 20, {}},
                    {104, 0.0, 0x10, 20, {}}}},
        // 05 step position, VTI + QDS per object
        HeaderCase{"StepPositionDecoded", 1, "05 02 03 00 01 00  0A 00 00 05 00  0B 00 00 7F 80", {},
                   {{10, 5.0, 0, 3, {}}, {11, -1.0, 0x80, 3, {}}}},
        // the common address must be the station's
        HeaderCase{"OtherStation", 1, "01 01 03 00 02 00  01 00 00 01",
                   {"ERROR [RTU1] Wrong Common Address : 2 (expected 1) for Type ID: 1"}, {}},
        HeaderCase{"CommonAddressHighOctet", 1, "01 01 03 00 01 01  01 00 00 01",
                   {"ERROR [RTU1] Wrong Common Address : 257 (expected 1) for Type ID: 1"}, {}},
        HeaderCase{"CommonAddressCheckedAfterCause", 1, "01 01 06 00 02 00  01 00 00 01",
                   {"ERROR Wrong COT : 6 for Type ID: 1"}, {}},
        HeaderCase{"GlobalAddressAcceptsAny", 65535, "01 01 03 00 34 12  01 00 00 01", {}, {{1, 1.0, 0, 3, {}}}},
        HeaderCase{"StationAddress4660", 0x1234, "01 01 03 00 34 12  01 00 00 01", {}, {{1, 1.0, 0, 3, {}}}},
        // no objects, or a count the octets cannot hold: nothing is read beyond the ASDU
        HeaderCase{"HeaderOnly", 1, "0D 01 03 00 01 00", {}, {}},
        HeaderCase{"CountZero", 1, "0D 00 03 00 01 00  01 00 00 00 00 80 3F 00", {}, {}},
        HeaderCase{"Claims127In3Octets", 1, "0D 7F 03 00 01 00  01 00 00", {}, {}},
        HeaderCase{"Sequence127In3Octets", 1, "0D FF 03 00 01 00  01 00 00", {}, {}},
        HeaderCase{"Interrogation127In3Octets", 1, "64 FF 07 00 01 00  00 00 00", {}, {}},
        HeaderCase{"FiveOctetsSilent", 1, "01 01 03 00 01", {}, {}},
        HeaderCase{"ObjectForUnknownAddress", 1, "01 01 03 00 01 00  63 00 00 01", {NOT_FOUND}, {}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// An outstation configured with another common address sends it in every
// ASDU: one line per 10 s per connection, the next one counting those held
// back; other stations' lines are their own.
TEST(WrongCommonAddress, OneLinePerTenSecondsPerConnectionWithTheCountHeldBack) {
    AsduPipeline a(IOAS, 1);
    AsduPipeline b(IOAS, 1);
    // Both pipelines start out with the same name; without the change their lines could not be
    // told apart.
    ClientHandlerTestAccess::info(*b.handler).name = "RTU2";
    // The time is passed in with each ASDU, so the ten seconds pass without waiting. Starting well
    // after the epoch leaves room for the step back in time below.
    const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    // The two ASDUs differ just in the common address, 02 00 against 01 00; both carry 1.0 for the
    // object at address 100.
    const std::string wrong = "0D 01 03 00 02 00  64 00 00 00 00 80 3F 00";
    const std::string right = "0D 01 03 00 01 00  64 00 00 00 00 80 3F 00";
    using std::chrono::milliseconds;
    a.parseAt(wrong, t0);
    a.parseAt(wrong, t0 + milliseconds(1));
    b.parseAt(wrong, t0 + milliseconds(2));
    a.parseAt(right, t0 + milliseconds(3));
    // Another type inside the same ten seconds is held back too, so the limit goes by connection
    // and not by type. With the ASDU at 1 ms this makes the two that the next line counts.
    a.parseAt("64 01 07 00 02 00  00 00 00 14", t0 + milliseconds(9999));
    // Exactly ten seconds after the first line counts as elapsed. This line reports the two held
    // back and starts the count again, which is why the line at 20 seconds carries no count.
    a.parseAt(wrong, t0 + milliseconds(10000));
    a.parseAt(wrong, t0 + milliseconds(20000));
    a.parseAt(wrong, t0 - milliseconds(1));  // clock set back: not held for the difference
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{
                                  "ERROR [RTU1] Wrong Common Address : 2 (expected 1) for Type ID: 13",
                                  "ERROR [RTU2] Wrong Common Address : 2 (expected 1) for Type ID: 13",
                                  "ERROR [RTU1] Wrong Common Address : 2 (expected 1) for Type ID: 13 (2 more since "
                                  "the last such line)",
                                  "ERROR [RTU1] Wrong Common Address : 2 (expected 1) for Type ID: 13",
                                  "ERROR [RTU1] Wrong Common Address : 2 (expected 1) for Type ID: 13",
                              }));
    EXPECT_EQ(a.tag(100)->value.load(), 1.0) << "the right address still reaches the tag";
}

// The supported set, written from the list of type identifications.
TEST(AsduTypeTable, AcceptsExactlyTheSupportedTypes) {
    std::set<int> supported = {1, 3, 5, 7, 9, 11, 13, 15, 20, 21, 70, 105, 107};
    for (int t = 30; t <= 37; ++t) supported.insert(t);
    for (int t = 45; t <= 51; ++t) supported.insert(t);
    for (int t = 58; t <= 64; ++t) supported.insert(t);
    for (int t = 100; t <= 103; ++t) supported.insert(t);
    for (int t = 110; t <= 113; ++t) supported.insert(t);
    for (int t = 120; t <= 125; ++t) supported.insert(t);
    // Checks the test's own list before it is used: 13 single types and the ranges of 8, 7, 7, 4,
    // 4 and 6 make 49. A new type needs this number changed along with the list.
    ASSERT_EQ(supported.size(), 49u);

    // No tags are needed, as just the type check is called.
    AsduPipeline p({});
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int t = 0; t <= 255; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(ClientHandlerTestAccess::CheckASDUType(*p.handler, static_cast<uint8_t>(t)), supported.count(t) == 1);
    }
}

// Every cause 0..63 against the allowed causes of each supported type.
TEST(AsduCauseTable, AcceptsExactlyTheListedPairs) {
    // Both ends belong to the range: range(44, 47) gives four causes.
    auto range = [](int a, int b) {
        std::set<int> s;
        for (int c = a; c <= b; ++c) s.insert(c);
        return s;
    };
    // The first set is taken by value and extended, so the shared interrogation and unknown sets
    // stay as they are.
    auto join = [](std::set<int> a, const std::set<int>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    const std::set<int> interrogation = range(20, 36), unknown = range(44, 47);
    // Types that share the same allowed causes are written as one row.
    struct Row {
        std::vector<int> types;
        std::set<int> causes;
    };
    std::vector<Row> rows = {
        {{1, 3, 5, 20}, join({2, 3, 5, 11, 12}, interrogation)},
        {{7}, join({2, 3, 5}, interrogation)},
        {{9, 11, 13, 21}, join({1, 2, 3, 5}, interrogation)},
        {{15, 37}, join({3}, range(37, 41))},
        {{30, 31, 32}, {3, 5, 11, 12}},
        {{33, 34, 35, 36}, {3, 5}},
        {{45, 46, 47, 48, 49, 50, 51, 58, 59, 60, 61, 62, 63, 100, 101}, join({7, 9, 10}, unknown)},
        {{64}, join({7, 10}, unknown)},
        {{70}, {4}},
        {{102}, unknown},
        {{103}, join({3, 7}, unknown)},
        {{105, 107}, join({7}, unknown)},
        {{110, 111, 112}, join(join({7}, interrogation), unknown)},
        {{113}, join({7, 9}, unknown)},
        {{120, 121, 122, 123, 124, 125}, {}},
    };
    // Turns the rows around into one set of causes per type. Types 120 to 125 get an empty set, so
    // they are supported but no cause passes; a type without an entry has every cause refused as
    // well.
    std::map<int, std::set<int>> allowed;
    for (const Row& r : rows)
        for (int t : r.types) allowed[t] = r.causes;

    AsduPipeline p({});
    for (int t = 0; t <= 255; ++t) {
        // 0 to 63 is all that the six cause bits can hold.
        for (int c = 0; c <= 63; ++c) {
            SCOPED_TRACE("type " + std::to_string(t) + " cause " + std::to_string(c));
            // Asking count first keeps operator[] from adding an empty entry for a type that has
            // none.
            const bool want = allowed.count(t) && allowed[t].count(c);
            // The cause comes before the type. Both are uint8_t, so swapped arguments would still
            // compile.
            EXPECT_EQ(ClientHandlerTestAccess::CheckASDUCOT(*p.handler, static_cast<uint8_t>(c), static_cast<uint8_t>(t)),
                      want);
        }
    }
}

// Random accepted headers with random bodies, each ASDU ending right before
// an inaccessible page: any read past its last octet faults.
TEST(AsduBounds, RandomAsdusNeverReadPastTheEnd) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two adjoining pages: the first holds the ASDU, the second becomes the barrier behind it.
    // Mapping them together guarantees that they touch.
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    uint8_t* base = static_cast<uint8_t*>(mem);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);

    // Types with at least one allowed cause. This leaves out 120 to 125, for which the search for
    // a random cause further down would not end.
    std::vector<uint8_t> types;
    for (int t = 0; t <= 255; ++t)
        for (int c = 0; c <= 63; ++c)
            if (isCauseAllowed(static_cast<uint8_t>(c), static_cast<uint8_t>(t))) {
                types.push_back(static_cast<uint8_t>(t));
                break;
            }

    // Low addresses and a few around 100, so that some of the random objects can meet a tag.
    AsduPipeline p({0, 1, 2, 3, 100, 101, 102});
    std::mt19937 rng(104);
    CaptureFd quiet(1);  // console traces of the traced types
    for (int i = 0; i < 20000; ++i) {
        // 6 to 69 octets: at least the full header, with a body of 0 to 63 octets.
        const size_t length = 6 + rng() % 64;
        // Placed so that the last octet is the last of the readable page; reading asdu[length]
        // would touch the barrier.
        uint8_t* asdu = base + page - length;
        for (size_t k = 0; k < length; ++k) asdu[k] = static_cast<uint8_t>(rng());
        // The header fields are fixed after the random fill. The VSQ stays random, so it often
        // claims more objects than the body holds, which is the case this test is after.
        asdu[0] = types[rng() % types.size()];
        uint8_t cause;
        do cause = static_cast<uint8_t>(rng() % 64);
        while (!isCauseAllowed(cause, asdu[0]));
        // The test bit is set about half of the time. P/N stays clear, since it would have the
        // ASDU rejected before its objects are looked at.
        asdu[2] = cause | (rng() % 2 ? 0x80 : 0x00);
        // Common address 1, low octet first, as the station expects; a random one would be
        // rejected at the header in nearly every round.
        asdu[4] = 1;
        asdu[5] = 0;
        ClientHandlerTestAccess::parseASDU(*p.handler, asdu, length);
        // Emptied in each round so that the lines of 20000 ASDUs do not pile up.
        takeLogLines();
    }
    munmap(mem, 2 * page);
}

// Commands and their confirmations, system and parameter types: accepted,
// logged as before, but no object reaches a tag, whatever its address.
struct ExcludedCase {
    // Used as part of the test name, so it has to be unique and made of letters and digits.
    const char* name;
    std::string asdu;
};

class ExcludedType : public ::testing::TestWithParam<ExcludedCase> {};

// First fills two tags with known data, then parses the excluded ASDU and checks that value,
// quality, cause and time are as before. The tag at 11 stays unfilled, to show that an empty tag
// is not written either.
TEST_P(ExcludedType, LeavesTagsUntouched) {
    AsduPipeline p(IOAS);
    // 42.5 (00 00 2A 42), invalid, at IOA 0 and 10
    p.parse("0D 02 03 00 01 00  00 00 00 00 00 2A 42 80  0A 00 00 00 00 2A 42 80");
    const int64_t stamped = p.tag(10)->timestamp.load();
    // Both objects came in one ASDU and must carry the same time, so one variable can serve for
    // both in the loop below.
    ASSERT_EQ(p.tag(0)->timestamp.load(), stamped);
    // Drops lines from the filling step, so that the next check concerns the excluded ASDU alone.
    takeLogLines();
    p.parse(GetParam().asdu);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{});
    // 0 is the address used by the system types and 10 the one used by the commands. 11 is the
    // second object of the sequence row, whose VSQ 82 means two elements counted on from address
    // 10.
    for (uint32_t ioa : {0u, 10u, 11u}) {
        SCOPED_TRACE(ioa);
        const auto t = p.tag(ioa);
        const bool filled = ioa != 11;
        EXPECT_EQ(t->value.load(), filled ? 42.5 : 0.0);
        EXPECT_EQ(t->quality.load(), filled ? 0x80 : 0);
        EXPECT_EQ(t->cot.load(), filled ? 3 : 0);
        EXPECT_EQ(t->timestamp.load(), filled ? stamped : 0);
    }
}

// Seven octets of time tag for the types that carry one. The leading space lets it be appended
// directly to a row's text.
const std::string CP56 = " D5 DD 22 0C 11 05 18";

// type, VSQ, cause (07 act con, 0A act term, 04 initialised, 14 interrogated,
// 2C unknown type), CA 1, then objects at IOA 10 or 0 with their standard elements
INSTANTIATE_TEST_SUITE_P(
    Rows, ExcludedType,
    ::testing::Values(ExcludedCase{"SingleCommand45", "2D 01 07 00 01 00  0A 00 00 01"},
                      ExcludedCase{"SingleCommandSequence45", "2D 82 07 00 01 00  0A 00 00 01 01"},
                      ExcludedCase{"DoubleCommand46", "2E 01 07 00 01 00  0A 00 00 02"},
                      ExcludedCase{"StepCommand47", "2F 01 0A 00 01 00  0A 00 00 01"},
                      ExcludedCase{"SetpointNormalized48", "30 01 07 00 01 00  0A 00 00 00 40 00"},
                      ExcludedCase{"SetpointScaled49", "31 01 07 00 01 00  0A 00 00 05 00 00"},
                      ExcludedCase{"SetpointFloat50", "32 01 07 00 01 00  0A 00 00 00 00 2A 42 00"},
                      ExcludedCase{"Bitstring51", "33 01 07 00 01 00  0A 00 00 01 02 03 04"},
                      ExcludedCase{"SingleCommandTime58", "3A 01 07 00 01 00  0A 00 00 01" + CP56},
                      ExcludedCase{"DoubleCommandTime59", "3B 01 0A 00 01 00  0A 00 00 02" + CP56},
                      ExcludedCase{"StepCommandTime60", "3C 01 07 00 01 00  0A 00 00 01" + CP56},
                      ExcludedCase{"SetpointNormalizedTime61", "3D 01 07 00 01 00  0A 00 00 00 40 00" + CP56},
                      ExcludedCase{"SetpointScaledTime62", "3E 01 07 00 01 00  0A 00 00 05 00 00" + CP56},
                      ExcludedCase{"SetpointFloatTime63", "3F 01 07 00 01 00  0A 00 00 00 00 2A 42 00" + CP56},
                      ExcludedCase{"BitstringTime64", "40 01 07 00 01 00  0A 00 00 01 02 03 04" + CP56},
                      ExcludedCase{"EndOfInitialisation70", "46 01 04 00 01 00  00 00 00 00"},
                      ExcludedCase{"InterrogationActCon100", "64 01 07 00 01 00  00 00 00 14"},
                      ExcludedCase{"InterrogationActTerm100", "64 01 0A 00 01 00  00 00 00 14"},
                      ExcludedCase{"CounterInterrogation101", "65 01 07 00 01 00  00 00 00 05"},
                      ExcludedCase{"ReadUnknownType102", "66 01 2C 00 01 00  0A 00 00"},
                      ExcludedCase{"ClockSync103", "67 01 07 00 01 00  00 00 00" + CP56},
                      ExcludedCase{"ResetProcess105", "69 01 07 00 01 00  00 00 00 01"},
                      ExcludedCase{"TestWithTime107", "6B 01 07 00 01 00  00 00 00 01 00" + CP56},
                      ExcludedCase{"ParameterNormalized110", "6E 01 07 00 01 00  0A 00 00 00 40 01"},
                      ExcludedCase{"ParameterScaled111", "6F 01 07 00 01 00  0A 00 00 05 00 01"},
                      ExcludedCase{"ParameterFloat112", "70 01 14 00 01 00  0A 00 00 00 00 2A 42 01"},
                      ExcludedCase{"ParameterActivation113", "71 01 07 00 01 00  0A 00 00 01"}),
    [](const ::testing::TestParamInfo<ExcludedCase>& info) { return std::string(info.param.name); });

// The process information types, written from the list of monitoring types.
TEST(AsduTypeTable, OnlyMonitoringProcessTypesCarryData) {
    // A narrower set than the supported types: 18 of the 49. Parameter types such as 112 are
    // accepted even with cause 20, like interrogated data, and this distinction is what keeps them
    // from the tags.
    std::set<int> process = {1, 3, 5, 7, 9, 11, 13, 15, 20, 21};
    for (int t = 30; t <= 37; ++t) process.insert(t);
    for (int t = 0; t <= 255; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(carriesProcessData(static_cast<uint8_t>(t)), process.count(t) == 1);
    }
}

}  // namespace
