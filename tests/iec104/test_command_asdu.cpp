// Command ASDUs as octets: every command type with and without time tag,
// select and execute, qualifiers, the value rules, clock synchronisation and
// counter interrogation, and the CP56Time2a of the sending moment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "AsduPipelineFixture.h"
#include "iec104/CommandAsdu.h"
#include "iec104/Cp56Time2a.h"
#include "support/Hex.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-05-17 12:34:56.789 UTC; as CP56Time2a in UTC: D5 DD 22 0C 11 05 18.
const system_clock::time_point T = system_clock::time_point(milliseconds(1715949296789));

// One row of the encoder table. The mnemonic picks the type, value is a double whatever the
// element's width, and octets is the whole expected ASDU as upper-case hex pairs, so a row fixes
// the length as well as the content. ca and ioa are plain numbers: IOA 1001 is 0x0003E9 and
// appears as E9 03 00.
struct EncodeCase {
    const char* name;
    const char* mnemonic;
    double value;
    uint8_t qualifier;
    // Sets the S/E bit on top of the qualifier: value 1 with qualifier 1 gives 05, and 85 with
    // select. A bitstring has no octet to carry either, so its rows leave both at zero.
    bool select;
    uint16_t ca;
    uint32_t ioa;
    const char* octets;
};

// The rows below run under the suite name Rows/CommandEncode, so the plain TEST(CommandEncode,
// ...) cases can share this name without a clash.
class CommandEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(CommandEncode, ExactOctets) {
    const EncodeCase& c = GetParam();
    // The time tag is written in local time, so the zone must be fixed before encode() runs; in
    // UTC the hour of T is 12, the 0C in the expected octets.
    ScopedTimeZone zone("UTC");
    CommandAsdu::Command command{};
    command.typeId = CommandAsdu::typeFromMnemonic(c.mnemonic);
    // An unknown mnemonic yields 0, so a mistyped row stops here instead of failing later on its
    // octets.
    ASSERT_NE(command.typeId, 0) << c.mnemonic;
    command.commonAddress = c.ca;
    command.ioa = c.ioa;
    command.value = c.value;
    command.qualifier = c.qualifier;
    command.select = c.select;
    // Set for every row; types without a time tag must leave it out, which their shorter octet
    // strings prove.
    command.time = T;
    // Each row must also pass the value rules, so this table cannot expect octets for a value that
    // valueValid() rejects.
    ASSERT_TRUE(CommandAsdu::valueValid(command.typeId, c.value));
    // The 8 spare octets keep out[n] inside the array even when n equals MAX_OCTETS. All are
    // preset to 0xEE, so an encoder that writes one octet more than it reports changes out[n].
    uint8_t out[CommandAsdu::MAX_OCTETS + 8];
    std::fill(std::begin(out), std::end(out), 0xEE);
    const std::size_t n = CommandAsdu::encode(command, out);
    // Must be fatal: n is used below to build a range and to index the array.
    ASSERT_LE(n, CommandAsdu::MAX_OCTETS);
    EXPECT_EQ(toHex(std::vector<uint8_t>(out, out + n)), c.octets);
    EXPECT_EQ(out[n], 0xEE) << "wrote past its length";
}

// Header: type, VSQ 01, cause 06, originator 00, CA low/high; IOA low first.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandEncode,
    ::testing::Values(
        // Single command: SCS bit 0, QU bits 2..6, S/E bit 7.
        EncodeCase{"SingleOn", "C_SC_NA_1", 1, 0, false, 1, 1001, "2D 01 06 00 01 00 E9 03 00 01"},
        EncodeCase{"SingleOffSelect", "C_SC_NA_1", 0, 0, true, 1, 1001, "2D 01 06 00 01 00 E9 03 00 80"},
        EncodeCase{"SingleShortPulseSelect", "C_SC_NA_1", 1, 1, true, 1, 1001, "2D 01 06 00 01 00 E9 03 00 85"},
        EncodeCase{"SingleQu31", "C_SC_NA_1", 0, 31, false, 1, 1001, "2D 01 06 00 01 00 E9 03 00 7C"},
        // Double command: DCS 1 off, 2 on.
        EncodeCase{"DoubleOnPersistent", "C_DC_NA_1", 2, 3, false, 1, 1101, "2E 01 06 00 01 00 4D 04 00 0E"},
        EncodeCase{"DoubleOffSelect", "C_DC_NA_1", 1, 0, true, 1, 1101, "2E 01 06 00 01 00 4D 04 00 81"},
        // Regulating step: RCS 1 lower, 2 higher.
        EncodeCase{"StepHigher", "C_RC_NA_1", 2, 0, false, 1, 1201, "2F 01 06 00 01 00 B1 04 00 02"},
        EncodeCase{"StepLowerSelectLong", "C_RC_NA_1", 1, 2, true, 1, 1201, "2F 01 06 00 01 00 B1 04 00 89"},
        // Normalized setpoint: value x 32768, 1.0 as the largest step 7FFF; QOS: QL bits 0..6, S/E bit 7.
        EncodeCase{"NormalizedHalf", "C_SE_NA_1", 0.5, 0, false, 1, 2001, "30 01 06 00 01 00 D1 07 00 00 40 00"},
        EncodeCase{"NormalizedMinusOne", "C_SE_NA_1", -1, 0, false, 1, 2001, "30 01 06 00 01 00 D1 07 00 00 80 00"},
        EncodeCase{"NormalizedOne", "C_SE_NA_1", 1, 0, false, 1, 2001, "30 01 06 00 01 00 D1 07 00 FF 7F 00"},
        EncodeCase{"NormalizedSelectQl5", "C_SE_NA_1", 0.25, 5, true, 1, 2001, "30 01 06 00 01 00 D1 07 00 00 20 85"},
        // Scaled setpoint: 16-bit two's complement.
        EncodeCase{"ScaledMinusTwo", "C_SE_NB_1", -2, 0, false, 1, 2101, "31 01 06 00 01 00 35 08 00 FE FF 00"},
        EncodeCase{"ScaledMax", "C_SE_NB_1", 32767, 127, false, 1, 2101, "31 01 06 00 01 00 35 08 00 FF 7F 7F"},
        EncodeCase{"ScaledMin", "C_SE_NB_1", -32768, 0, true, 1, 2101, "31 01 06 00 01 00 35 08 00 00 80 80"},
        // Short float: IEEE 754 single, low octet first.
        EncodeCase{"Float", "C_SE_NC_1", 1.5, 0, false, 1, 2201, "32 01 06 00 01 00 99 08 00 00 00 C0 3F 00"},
        EncodeCase{"FloatSelect", "C_SE_NC_1", -50.25, 1, true, 1, 2201,
                   "32 01 06 00 01 00 99 08 00 00 00 49 C2 81"},
        // Bitstring of 32 bits: no qualifier.
        EncodeCase{"Bitstring", "C_BO_NA_1", 3735928559.0, 0, false, 1, 2301,
                   "33 01 06 00 01 00 FD 08 00 EF BE AD DE"},
        // Common address and IOA in full width.
        EncodeCase{"WideAddresses", "C_SC_NA_1", 1, 0, false, 0x1234, 0xABCDEF, "2D 01 06 00 34 12 EF CD AB 01"},
        // Time-tagged forms: the same element and CP56Time2a.
        EncodeCase{"SingleTime", "C_SC_TA_1", 1, 0, false, 1, 1001,
                   "3A 01 06 00 01 00 E9 03 00 01 D5 DD 22 0C 11 05 18"},
        EncodeCase{"DoubleTimeSelect", "C_DC_TA_1", 2, 0, true, 1, 1101,
                   "3B 01 06 00 01 00 4D 04 00 82 D5 DD 22 0C 11 05 18"},
        EncodeCase{"StepTime", "C_RC_TA_1", 1, 0, false, 1, 1201,
                   "3C 01 06 00 01 00 B1 04 00 01 D5 DD 22 0C 11 05 18"},
        EncodeCase{"NormalizedTime", "C_SE_TA_1", 0.5, 0, false, 1, 2001,
                   "3D 01 06 00 01 00 D1 07 00 00 40 00 D5 DD 22 0C 11 05 18"},
        EncodeCase{"ScaledTime", "C_SE_TB_1", 100, 0, true, 1, 2101,
                   "3E 01 06 00 01 00 35 08 00 64 00 80 D5 DD 22 0C 11 05 18"},
        EncodeCase{"FloatTime", "C_SE_TC_1", 1.5, 0, false, 1, 2201,
                   "3F 01 06 00 01 00 99 08 00 00 00 C0 3F 00 D5 DD 22 0C 11 05 18"},
        EncodeCase{"BitstringTime", "C_BO_TA_1", 1, 0, false, 1, 2301,
                   "40 01 06 00 01 00 FD 08 00 01 00 00 00 D5 DD 22 0C 11 05 18"}),
    [](const ::testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.name); });

// Clock synchronisation and counter interrogation have their own encoders because they address the
// station: the IOA is 0. Common address 0x0102 shows the octet order, 02 before 01, and the buffer
// has exactly MAX_OCTETS, so these forms must fit too.
TEST(CommandEncode, StationCommands) {
    ScopedTimeZone zone("UTC");
    uint8_t out[CommandAsdu::MAX_OCTETS];
    std::size_t n = CommandAsdu::encodeClockSync(0x0102, T, out);
    EXPECT_EQ(toHex(std::vector<uint8_t>(out, out + n)), "67 01 06 00 02 01 00 00 00 D5 DD 22 0C 11 05 18");
    n = CommandAsdu::encodeCounterInterrogation(1, 5, out);
    EXPECT_EQ(toHex(std::vector<uint8_t>(out, out + n)), "65 01 06 00 01 00 00 00 00 05");
    // Bit 6 is set here on top of the 5 used above; the qualifier must go out as the whole octet,
    // not masked to its low bits.
    n = CommandAsdu::encodeCounterInterrogation(1, 0x45, out);
    EXPECT_EQ(toHex(std::vector<uint8_t>(out, out + n)), "65 01 06 00 01 00 00 00 00 45");
}

TEST(CommandEncode, MnemonicsAndTypes) {
    const char* names[] = {"C_SC_NA_1", "C_DC_NA_1", "C_RC_NA_1", "C_SE_NA_1", "C_SE_NB_1", "C_SE_NC_1", "C_BO_NA_1",
                           "C_SC_TA_1", "C_DC_TA_1", "C_RC_TA_1", "C_SE_TA_1", "C_SE_TB_1", "C_SE_TC_1", "C_BO_TA_1"};
    // Paired with names by index. The tagged types start again at 58, each 13 above its untagged
    // twin: 45 and 58, 51 and 64. A new type needs an entry in both arrays and a higher loop
    // bound.
    const uint8_t types[] = {45, 46, 47, 48, 49, 50, 51, 58, 59, 60, 61, 62, 63, 64};
    for (std::size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(CommandAsdu::typeFromMnemonic(names[i]), types[i]) << names[i];
        EXPECT_STREQ(CommandAsdu::mnemonic(types[i]), names[i]);
    }
    // The match is exact: lower case, a trailing blank or the type number as text gives 0. So do
    // real type names that are not value commands, such as C_IC_NA_1 and C_CS_NA_1.
    for (const char* bad : {"", "c_sc_na_1", "C_SC_NA_1 ", "C_IC_NA_1", "C_CS_NA_1", "M_SP_NA_1", "45"})
        EXPECT_EQ(CommandAsdu::typeFromMnemonic(bad), 0) << bad;
    uint8_t out[CommandAsdu::MAX_OCTETS];
    CommandAsdu::Command notACommand{};
    // 100 is the general interrogation, a valid type but not one encode() builds; a length of 0
    // tells the caller there is nothing to send.
    notACommand.typeId = 100;
    EXPECT_EQ(CommandAsdu::encode(notACommand, out), 0u);
}

struct ValueCase {
    const char* mnemonic;
    double value;
    bool valid;
};

// Values are judged as doubles, before any narrowing. Most rows sit on a limit or just past it:
// 4294967295 fits 32 bits and 4294967296 does not, and 1e39 is a finite double but too large for a
// single float. NaN has its own rows because every ordered comparison with it is false, so a test
// for "below minimum or above maximum" would let it through.
TEST(CommandEncode, ValueRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const ValueCase cases[] = {
        {"C_SC_NA_1", 0, true},     {"C_SC_NA_1", 1, true},       {"C_SC_NA_1", 2, false},
        {"C_SC_NA_1", 0.5, false},  {"C_SC_NA_1", -1, false},     {"C_SC_NA_1", nan, false},
        {"C_DC_NA_1", 1, true},     {"C_DC_NA_1", 2, true},       {"C_DC_NA_1", 0, false},
        {"C_DC_NA_1", 3, false},    {"C_RC_NA_1", 1, true},       {"C_RC_NA_1", 2, true},
        {"C_RC_NA_1", 0, false},    {"C_RC_NA_1", 3, false},      {"C_SE_NA_1", -1, true},
        {"C_SE_NA_1", 1, true},     {"C_SE_NA_1", 1.0001, false}, {"C_SE_NA_1", nan, false},
        {"C_SE_NB_1", -32768, true}, {"C_SE_NB_1", 32767, true},  {"C_SE_NB_1", 32768, false},
        {"C_SE_NB_1", -32769, false}, {"C_SE_NB_1", 1.5, false},  {"C_SE_NB_1", nan, false},
        {"C_SE_NC_1", -1e30, true}, {"C_SE_NC_1", FLT_MAX, true}, {"C_SE_NC_1", 1e39, false},
        {"C_SE_NC_1", inf, false},  {"C_SE_NC_1", nan, false},    {"C_BO_NA_1", 0, true},
        {"C_BO_NA_1", 4294967295.0, true}, {"C_BO_NA_1", 4294967296.0, false}, {"C_BO_NA_1", -1, false},
        {"C_BO_NA_1", 0.5, false},  {"C_SC_TA_1", 1, true},       {"C_SC_TA_1", 2, false},
        {"C_SE_TB_1", 1.5, false},  {"C_BO_TA_1", inf, false},
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(CommandAsdu::valueValid(CommandAsdu::typeFromMnemonic(c.mnemonic), c.value), c.valid)
            << c.mnemonic << " " << c.value;
}

// The sending moment as CP56Time2a in local standard time: what the reader
// gets back is the same moment, and the fields are those of standard time.
bool namedZoneMissing(const std::string& tz) {
    // A zone name has a slash and no comma. The comma matters because a POSIX rule can hold a
    // slash too, as in M10.5.0/3; such a rule needs no zone file, and neither does UTC.
    const bool named = tz.find('/') != std::string::npos && tz.find(',') == std::string::npos;
    // Without its file the C library may quietly fall back to UTC, and the row would fail by an
    // hour for a reason that is not in the code under test.
    return named && access(("/usr/share/zoneinfo/" + tz).c_str(), R_OK) != 0;
}

struct ZoneCase {
    const char* tz;
    // Milliseconds since the Unix epoch in UTC, independent of tz.
    int64_t ms;
    const char* octets;
};

// D5 DD is 0xDDD5, 56789 ms into the minute; 22 is minute 34, 11 is day 17 and 18 is year 24. The
// summer-time bit of the hour and the weekday bits of the day stay 0 in every row.
TEST(CommandTime, LocalStandardTimeRoundTrip) {
    const ZoneCase cases[] = {
        {"UTC", 1715949296789, "D5 DD 22 0C 11 05 18"},
        // Summer in Berlin: 14:34 CEST is written as 13:34 CET.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1715949296789, "D5 DD 22 0D 11 05 18"},
        {"Europe/Berlin", 1715949296789, "D5 DD 22 0D 11 05 18"},
        // Winter: 2024-01-17 12:34:56.789 UTC is 13:34 CET.
        {"Europe/Berlin", 1705494896789, "D5 DD 22 0D 11 01 18"},
        // New Year's Eve carries day, month and year: 2023-12-31 23:30 UTC is 2024-01-01 00:30 CET.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1704065400000, "00 00 1E 00 01 01 18"},
    };
    for (const ZoneCase& c : cases) {
        if (namedZoneMissing(c.tz)) continue;
        // Must stay in scope for both conversions: decoding in another zone would shift the
        // moment.
        ScopedTimeZone zone(c.tz);
        uint8_t out[7];
        // Whole milliseconds, the resolution of CP56Time2a, so the round trip can be compared for
        // equality.
        const system_clock::time_point t{milliseconds(c.ms)};
        timePointToCp56Time2a(t, out);
        EXPECT_EQ(toHex(std::vector<uint8_t>(out, out + 7)), c.octets) << c.tz << " " << c.ms;
        EXPECT_EQ(cp56Time2aToTimePoint(out), t) << c.tz << " " << c.ms;
    }
}

}  // namespace
