// Information objects from octets: values, qualities, addressing, time tags,
// bounds, and the console traces of the four traced types.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <locale>
#include <new>

#include "AsduPipelineFixture.h"
#include "iec104/Cp56Time2a.h"
#include "support/CaptureFd.h"

// Counts heap allocations while `countAllocations` is set.
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// D5 DD 22 0C 11 05 18: 56789 ms, 34 min, 12 h, day 17, month 5, year 24
const char* const CP56_UTC_MS_TEXT = "D5 DD 22 0C 11 05 18";
constexpr int64_t CP56_UTC_MS = 1715949296789;

struct DecodeCase {
    const char* name;
    uint8_t typeId;
    uint8_t count;
    bool sq;
    std::string objects;  // octets after the data unit identifier
    std::vector<TagUpdate> updates;
    std::string console;
    size_t notFound = 0;  // objects dispatched to addresses without a tag
};

const std::vector<uint32_t> IOAS = {0, 1, 2, 10, 11, 100, 101, 102, 0x030201};
constexpr uint8_t COT = 3;

class Decode : public ::testing::TestWithParam<DecodeCase> {
protected:
    ScopedTimeZone utc{"UTC"};
};

TEST_P(Decode, ObjectsReachTheirTags) {
    const DecodeCase& c = GetParam();
    AsduPipeline p(IOAS);
    CaptureFd out(1);
    const int64_t before = nowMs();
    p.decode(c.typeId, COT, c.objects, c.count, c.sq);
    const int64_t after = nowMs();
    EXPECT_EQ(out.text(), c.console);
    EXPECT_EQ(p.mismatch(c.updates, IOAS, before, after), "");
    EXPECT_EQ(takeLogLines(), std::vector<std::string>(c.notFound, "DEBUG Tag Not Found"));
}

std::string withTime(const char* objects) { return std::string(objects) + " " + CP56_UTC_MS_TEXT; }

INSTANTIATE_TEST_SUITE_P(
    Rows, Decode,
    ::testing::Values(
        DecodeCase{"CountZero", 1, 0, false, "0A 00 00 01", {}, ""},
        // IOA 10 SIQ 01, IOA 11 SIQ 80
        DecodeCase{"TwoSinglePoints", 1, 2, false, "0A 00 00 01  0B 00 00 80",
                   {{10, 1.0, 0, COT, {}}, {11, 0.0, 0x80, COT, {}}}, ""},
        // SQ from IOA 100, one SIQ octet each
        DecodeCase{"SinglePointSequence", 1, 3, true, "64 00 00  01 F0 81",
                   {{100, 1.0, 0, COT, {}}, {101, 0.0, 0xF0, COT, {}}, {102, 1.0, 0x80, COT, {}}}, ""},
        DecodeCase{"ThreeOctetAddress", 1, 1, false, "01 02 03 01", {{0x030201, 1.0, 0, COT, {}}}, ""},
        DecodeCase{"DoublePoint", 3, 3, false, "00 00 00 82  01 00 00 01  02 00 00 FF",
                   {{0, 2.0, 0x80, COT, {}}, {1, 1.0, 0, COT, {}}, {2, 3.0, 0xFC, COT, {}}}, ""},
        // NVA 4000 and 8000 with QDS 00 / 81
        DecodeCase{"NormalizedHalfAndMinusOne", 9, 2, false, "0A 00 00 00 40 00  0B 00 00 00 80 81",
                   {{10, 0.5000045895576477, 0, COT, {}}, {11, -1.0000091791152954, 0x81, COT, {}}}, ""},
        DecodeCase{"NormalizedMax", 9, 1, false, "01 00 00 FF 7F 10", {{1, 0.9999786615371704, 0x10, COT, {}}}, ""},
        DecodeCase{"ScaledMinusOneAndMin", 11, 2, false, "0A 00 00 FF FF 00  0B 00 00 00 80 40",
                   {{10, -1.0, 0, COT, {}}, {11, -32768.0, 0x40, COT, {}}}, ""},
        // 00 00 80 3F = 1.0f, 00 00 C0 BF = -1.5f
        DecodeCase{"ShortFloat", 13, 2, false, "0A 00 00 00 00 80 3F 00  0B 00 00 00 00 C0 BF 80",
                   {{10, 1.0, 0, COT, {}}, {11, -1.5, 0x80, COT, {}}}, ""},
        DecodeCase{"ShortFloatSequence", 13, 2, true, "0A 00 00  00 00 20 41 00  00 00 A0 C0 01",
                   {{10, 10.0, 0, COT, {}}, {11, -5.0, 0x01, COT, {}}}, ""},
        DecodeCase{"SinglePointWithTime", 30, 1, false, withTime("01 00 00 81"),
                   {{1, 1.0, 0x80, COT, CP56_UTC_MS}}, ""},
        DecodeCase{"DoublePointWithTime", 31, 1, false, withTime("02 00 00 02"),
                   {{2, 2.0, 0, COT, CP56_UTC_MS}}, "Double Point with Time Type 31 Value tagTagvalue - 2 IOA - 2\n"},
        DecodeCase{"NormalizedWithTime", 34, 2, false,
                   (withTime("0A 00 00 00 40 00") + " " + withTime("0B 00 00 00 80 01")),
                   {{10, 0.5000045895576477, 0, COT, CP56_UTC_MS}, {11, -1.0000091791152954, 0x01, COT, CP56_UTC_MS}},
                   "16384nav0.500005tagTagvalue0.500005\n-32768nav-1.00001tagTagvalue-1.00001\n"},
        DecodeCase{"ScaledWithTime", 35, 1, false, withTime("01 00 00 FF FF 00"),
                   {{1, -1.0, 0, COT, CP56_UTC_MS}}, "Scale Value-1tagTagvalue-1\n"},
        DecodeCase{"ShortFloatWithTime", 36, 1, false, withTime("0A 00 00 00 00 80 3F 10"),
                   {{10, 1.0, 0x10, COT, CP56_UTC_MS}},
                   "Float with Time Type 36 Value raw : 1065353216 tagTagvalue - 1 IOA - 10\n"},
        DecodeCase{"ShortFloatWithTimeFraction", 36, 1, false, withTime("0A 00 00 00 00 C0 BF 00"),
                   {{10, -1.5, 0, COT, CP56_UTC_MS}},
                   "Float with Time Type 36 Value raw : 3217031168 tagTagvalue - -1.5 IOA - 10\n"},
        DecodeCase{"TimeTaggedSequence", 30, 2, true, (std::string("64 00 00 01 ") + CP56_UTC_MS_TEXT + " 00 " +
                                                      CP56_UTC_MS_TEXT),
                   {{100, 1.0, 0, COT, CP56_UTC_MS}, {101, 0.0, 0, COT, CP56_UTC_MS}}, ""},
        // a time tag cut to 5 octets: passed on without time, and nothing after it
        DecodeCase{"TimeTagCutShort", 30, 1, false, "01 00 00 01  D5 DD 22 0C 11", {{1, 1.0, 0, COT, {}}}, ""},
        DecodeCase{"TimeTagCutShortEndsAsdu", 30, 2, false, "01 00 00 01  0A 00 00 01 00", {{1, 1.0, 0, COT, {}}},
                   ""},
        // missing or cut elements end the ASDU; earlier objects stay stored
        DecodeCase{"AddressCutShort", 1, 2, false, "0A 00 00 01  0B 00", {{10, 1.0, 0, COT, {}}}, ""},
        DecodeCase{"FloatCutShort", 13, 2, false, "0A 00 00 00 00 80 3F 00  0B 00 00 00 00 80",
                   {{10, 1.0, 0, COT, {}}}, ""},
        DecodeCase{"NormalizedQualityMissing", 9, 1, false, "0A 00 00 00 40", {}, ""},
        DecodeCase{"SequenceAddressCutShort", 1, 3, true, "64 00", {}, ""},
        DecodeCase{"SequenceElementsRunOut", 13, 3, true, "0A 00 00  00 00 80 3F 00  00 00", {{10, 1.0, 0, COT, {}}},
                   ""},
        DecodeCase{"Claims127In3Octets", 36, 127, false, "0A 00 00", {}, ""},
        // the sequence address is a 32-bit sum: FFFFFF + 1 does not wrap to 0
        DecodeCase{"SequenceAddressDoesNotWrap", 1, 2, true, "FF FF FF  01 01", {}, "", 2},
        // step positions (VTI + QDS): 7 bits two's complement, bit 7 (transient) not kept
        DecodeCase{"StepPositions", 5, 4, false, "0A 00 00 07 00  0B 00 00 7F 80  64 00 00 C0 10  65 00 00 3F 01",
                   {{10, 7.0, 0, COT, {}}, {11, -1.0, 0x80, COT, {}}, {100, -64.0, 0x10, COT, {}},
                    {101, 63.0, 0x01, COT, {}}},
                   ""},
        DecodeCase{"StepPositionSequence", 5, 2, true, "64 00 00  01 00  FE 20",
                   {{100, 1.0, 0, COT, {}}, {101, -2.0, 0x20, COT, {}}}, ""},
        DecodeCase{"StepPositionWithTime", 32, 2, false,
                   (withTime("0A 00 00 85 00") + " " + withTime("0B 00 00 7B 40")),
                   {{10, 5.0, 0, COT, CP56_UTC_MS}, {11, -5.0, 0x40, COT, CP56_UTC_MS}}, ""},
        // bitstrings of 32 bits (BSI + QDS) as unsigned numbers, low octet first
        DecodeCase{"Bitstrings", 7, 3, false, "0A 00 00 01 02 03 04 00  0B 00 00 FF FF FF FF 80  64 00 00 00 00 00 80 00",
                   {{10, 67305985.0, 0, COT, {}}, {11, 4294967295.0, 0x80, COT, {}}, {100, 2147483648.0, 0, COT, {}}},
                   ""},
        DecodeCase{"BitstringWithTime", 33, 1, false, withTime("0A 00 00 78 56 34 12 40"),
                   {{10, 305419896.0, 0x40, COT, CP56_UTC_MS}}, ""},
        DecodeCase{"BitstringCutShort", 7, 2, false, "0A 00 00 01 00 00 00 00  0B 00 00 01 00 00 00",
                   {{10, 1.0, 0, COT, {}}}, ""},
        // integrated totals (BCR): signed counter; IV stays 0x80, CY becomes OV 0x01,
        // CA and the sequence number are not kept
        DecodeCase{"Counters", 15, 4, false,
                   "0A 00 00 40 E2 01 00 03  0B 00 00 FF FF FF FF 00  64 00 00 00 00 00 80 A0  65 00 00 05 00 00 00 7F",
                   {{10, 123456.0, 0, COT, {}}, {11, -1.0, 0, COT, {}}, {100, -2147483648.0, 0x81, COT, {}},
                    {101, 5.0, 0x01, COT, {}}},
                   ""},
        DecodeCase{"CounterSequence", 15, 2, true, "0A 00 00  01 00 00 00 00  02 00 00 00 80",
                   {{10, 1.0, 0, COT, {}}, {11, 2.0, 0x80, COT, {}}}, ""},
        DecodeCase{"CounterWithTime", 37, 1, false, withTime("0A 00 00 01 00 00 00 21"),
                   {{10, 1.0, 0x01, COT, CP56_UTC_MS}}, ""},
        DecodeCase{"CounterTimeTagCutShort", 37, 1, false, "0A 00 00 02 00 00 00 40  D5 DD", {{10, 2.0, 0, COT, {}}},
                   ""},
        // status and change detection (SCD + QDS): the 16 status bits, first two octets
        DecodeCase{"StatusAndChange", 20, 2, false, "0A 00 00 34 12 FF FF 00  0B 00 00 FF FF 00 00 90",
                   {{10, 4660.0, 0, COT, {}}, {11, 65535.0, 0x90, COT, {}}}, ""},
        // normalized without quality descriptor: as type 9, quality 0
        DecodeCase{"NormalizedWithoutQuality", 21, 2, false, "0A 00 00 00 40  0B 00 00 00 80",
                   {{10, 0.5000045895576477, 0, COT, {}}, {11, -1.0000091791152954, 0, COT, {}}}, ""},
        DecodeCase{"NormalizedWithoutQualitySequence", 21, 3, true, "64 00 00  00 40  FF 7F  00 00",
                   {{100, 0.5000045895576477, 0, COT, {}}, {101, 0.9999786615371704, 0, COT, {}},
                    {102, 0.0, 0, COT, {}}},
                   ""},
        // command, system and parameter types never reach a tag
        DecodeCase{"InterrogationConfirmationStoresNothing", 100, 1, false, "00 00 00 14", {}, ""},
        DecodeCase{"ReadCommandStoresNothing", 102, 2, false, "0A 00 00  0B 00 00", {}, ""},
        DecodeCase{"FileTypeNothingDecoded", 120, 1, false, "0A 00 00 01 00 00 00 00 00", {}, ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The receive path runs per object of every frame: no heap allocation, also
// not for time-tagged objects or for addresses without a tag.
TEST(DecodeHotPath, AnAsduAllocatesNothing) {
    ScopedTimeZone utc("UTC");
    AsduPipeline p({10, 11});
    const std::vector<std::vector<uint8_t>> asdus = {
        hexBytes("0D 02 03 00 01 00  0A 00 00 00 00 80 3F 00  0C 00 00 00 00 80 3F 00"),
        hexBytes("1E 01 03 00 01 00  0B 00 00 01 " + std::string(CP56_UTC_MS_TEXT)),
        hexBytes("09 81 14 00 01 00  0A 00 00  00 40 00"),
    };
    allocations = 0;
    countAllocations = true;
    for (const auto& a : asdus) ClientHandlerTestAccess::parseASDU(*p.handler, a.data(), a.size());
    countAllocations = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"DEBUG Tag Not Found"});
    EXPECT_EQ(p.tag(11)->value.load(), 1.0);
}

// A host that sets a global locale with decimal commas and digit grouping
// must not change the console traces: they keep the classic number format.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(ConsoleTrace, ClassicNumbersWhateverTheHostsGlobalLocale) {
    ScopedTimeZone utc("UTC");
    AsduPipeline p({});
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    CaptureFd out(1);
    // 36: 00 00 C0 3F = 1.5f (raw 1069547520); 34: NVA 4000; 35: SVA 3039 = 12345; 31 at IOA 12D687 = 1234567
    p.decode(36, COT, withTime("0A 00 00 00 00 C0 3F 00"), 1, false);
    p.decode(34, COT, withTime("0A 00 00 00 40 00"), 1, false);
    p.decode(35, COT, withTime("0A 00 00 39 30 00"), 1, false);
    p.decode(31, COT, withTime("87 D6 12 02"), 1, false);
    const std::string text = out.text();
    std::locale::global(previous);
    EXPECT_EQ(text,
              "Float with Time Type 36 Value raw : 1069547520 tagTagvalue - 1.5 IOA - 10\n"
              "16384nav0.500005tagTagvalue0.500005\n"
              "Scale Value12345tagTagvalue12345\n"
              "Double Point with Time Type 31 Value tagTagvalue - 2 IOA - 1234567\n");
    takeLogLines();
}

// CP56Time2a read as local standard time.
struct TimeCase {
    const char* name;
    const char* tz;
    const char* octets;
    int64_t ms;
};

// Named zones need tzdata; the POSIX-string row covers summer time without it.
bool namedZoneMissing(const std::string& tz) {
    const bool named = tz.find('/') != std::string::npos && tz.find(',') == std::string::npos;
    return named && access(("/usr/share/zoneinfo/" + tz).c_str(), R_OK) != 0;
}

class Cp56Time : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Cp56Time, ReadsLocalStandardTime) {
    const TimeCase& c = GetParam();
    if (namedZoneMissing(c.tz)) GTEST_SKIP() << "no tzdata for " << c.tz;
    ScopedTimeZone zone(c.tz);
    AsduPipeline p({});
    const std::vector<uint8_t> octets = hexBytes(c.octets);
    ASSERT_EQ(octets.size(), 7u);
    const auto time = ClientHandlerTestAccess::decodeCP56Time2a(*p.handler, octets.data());
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(epochMs(*time), c.ms);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Cp56Time,
    ::testing::Values(
        // 2024-05-17 12:34:56.789
        TimeCase{"Utc", "UTC", "D5 DD 22 0C 11 05 18", 1715949296789},
        // reserved minute bit, summer-time bit, reserved hour bits, day of week, reserved month/year bits: ignored
        TimeCase{"FlagBitsIgnored", "UTC", "D5 DD 62 EC F1 F5 98", 1715949296789},
        // summer date in a zone with summer time: taken as CET (UTC+1), not CEST
        TimeCase{"BerlinSummerAsStandard", "Europe/Berlin", "D5 DD 22 0C 11 05 18", 1715949296789 - 3600000},
        TimeCase{"BerlinSummerAsStandardPosix", "CET-1CEST,M3.5.0,M10.5.0/3", "D5 DD 22 0C 11 05 18",
                 1715949296789 - 3600000},
        // 2024-01-17 12:34:56.789 CET
        TimeCase{"BerlinWinter", "Europe/Berlin", "D5 DD 22 0C 11 01 18", 1705494896789 - 3600000}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// A time tag with its invalid bit set or a field out of range is no time
// tag: the object is stamped with its time of arrival, never with a date the
// calendar makes of the fields (60000 ms as the next minute, 31 February as
// 2 March, month 0 as December).
struct ValidityCase {
    const char* name;
    const char* octets;
    bool valid;
};

class Cp56Validity : public ::testing::TestWithParam<ValidityCase> {
protected:
    ScopedTimeZone utc{"UTC"};
};

TEST_P(Cp56Validity, AnInvalidTagIsStampedOnArrival) {
    const ValidityCase& c = GetParam();
    const std::vector<uint8_t> octets = hexBytes(c.octets);
    ASSERT_EQ(octets.size(), 7u);
    EXPECT_EQ(cp56Time2aValid(octets.data()), c.valid);

    AsduPipeline p({11});
    const auto received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    p.parseAt(std::string("1E 01 03 00 01 00  0B 00 00 01 ") + c.octets, received);
    const int64_t stored = p.tag(11)->timestamp.load();
    if (c.valid) {
        EXPECT_EQ(stored, epochMs(cp56Time2aToTimePoint(octets.data())));
        EXPECT_NE(stored, epochMs(received));
    } else {
        EXPECT_EQ(stored, epochMs(received));
    }
    EXPECT_EQ(p.tag(11)->value.load(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Cp56Validity,
    ::testing::Values(
        // 2024-05-17 12:34:56.789 and the last value of each field
        ValidityCase{"Plain", "D5 DD 22 0C 11 05 18", true},
        ValidityCase{"LastMillisecond", "5F EA 22 0C 11 05 18", true},  // 59999
        ValidityCase{"LastMinuteAndHour", "D5 DD 3B 17 11 05 18", true},
        ValidityCase{"LeapDay2024", "D5 DD 22 0C 1D 02 18", true},
        ValidityCase{"LeapDay2000", "D5 DD 22 0C 1D 02 00", true},
        ValidityCase{"LastDayOfYear", "D5 DD 22 0C 1F 0C 63", true},  // 2099-12-31
        ValidityCase{"InvalidBit", "D5 DD A2 0C 11 05 18", false},
        ValidityCase{"Milliseconds60000", "60 EA 22 0C 11 05 18", false},
        ValidityCase{"MillisecondsMax", "FF FF 22 0C 11 05 18", false},
        ValidityCase{"Minute60", "D5 DD 3C 0C 11 05 18", false},
        ValidityCase{"Minute63", "D5 DD 3F 0C 11 05 18", false},
        ValidityCase{"Hour24", "D5 DD 22 18 11 05 18", false},
        ValidityCase{"Hour31", "D5 DD 22 1F 11 05 18", false},
        ValidityCase{"DayZero", "D5 DD 22 0C 00 05 18", false},
        ValidityCase{"February30", "D5 DD 22 0C 1E 02 18", false},
        ValidityCase{"February29NotLeap", "D5 DD 22 0C 1D 02 17", false},
        ValidityCase{"April31", "D5 DD 22 0C 1F 04 18", false},
        ValidityCase{"MonthZero", "D5 DD 22 0C 11 00 18", false},
        ValidityCase{"Month13", "D5 DD 22 0C 11 0D 18", false},
        ValidityCase{"Year100", "D5 DD 22 0C 11 05 64", false},
        ValidityCase{"AllZero", "00 00 00 00 00 00 00", false}),
    [](const ::testing::TestParamInfo<ValidityCase>& info) { return std::string(info.param.name); });

}  // namespace
