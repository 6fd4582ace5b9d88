// The simulator's encoders and its two text inputs (points file, command line), against octets and
// values written by hand.
#include "AsduWriter.h"
#include "Cp56Time.h"
#include "PointFile.h"
#include "SimCli.h"
#include "SimServer.h"
#include "StreamConfig.h"
#include "support/Hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>

namespace {

// Each row is written into a zeroed buffer and compared as hex over the returned length only, so a
// wrong octet count fails as surely as a wrong octet. The rows for types 30 and 36 end before any
// time tag: writeElement leaves that to its caller.
TEST(SimulatorEncoding, ElementsAreLittleEndianWithTheirQuality) {
    struct Case {
        uint8_t type;
        double value;
        uint8_t quality;
        const char* octets;
    };
    const Case cases[] = {
        {1, 1.0, 0x80, "81"},                 // SIQ: SPI bit 0, IV
        {30, 0.0, 0x01, "00"},                // bit 0 belongs to the value, not the quality
        {3, 2.0, 0x80, "82"},                 // DIQ: DPI 2 (on)
        {9, 0.5, 0x00, "00 40 00"},           // NVA 0.5 * 2^15 = 0x4000
        {9, -1.0, 0x00, "00 80 00"},          // -2^15
        {9, 1.0, 0x00, "FF 7F 00"},           // the largest NVA is 1 - 2^-15
        {11, -1.0, 0x10, "FF FF 10"},         // SVA two's complement, QDS BL
        {11, 40000.0, 0x00, "FF 7F 00"},      // clamped to the 16-bit range
        {13, 1.0, 0x01, "00 00 80 3F 01"},    // IEEE 754 single, QDS OV
        {36, -2.5, 0x00, "00 00 20 C0 00"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.octets);
        // Eight octets leave room to spare, as the longest element expected here is a four-octet
        // float plus its quality.
        uint8_t buf[8] = {};
        const std::size_t n = AsduWriter::writeElement(buf, k.type, k.value, k.quality);
        EXPECT_EQ(toHex(std::vector<uint8_t>(buf, buf + n)), k.octets);
    }
}

// Checks the octets of one object first, then the size limit, using the same writer for both so
// that take() is also shown to start a new ASDU.
TEST(SimulatorEncoding, WriterPacksObjectsUpTo249Octets) {
    const uint8_t cp56[7] = {1, 2, 3, 4, 5, 6, 7};
    AsduWriter w(36, 3, 0x1234);
    ASSERT_TRUE(w.add(0x030201, 1.0, 0, cp56));
    // M_ME_TF_1, 1 object, cause 3, OA 0, CA 34 12; IOA 01 02 03; float; QDS; time tag.
    EXPECT_EQ(toHex(w.take()), "24 01 03 00 34 12 01 02 03 00 00 80 3F 00 01 02 03 04 05 06 07");
    // 6 + n * 15 <= 249: sixteen time-tagged floats fit, the seventeenth does not.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(w.add(i, i, 0, cp56));
    // The refused object must leave the sixteen already packed as they were, which the size and
    // count below confirm: 6 + 16 * 15 = 246, where a seventeenth would make 261.
    EXPECT_FALSE(w.add(99, 0, 0, cp56));
    const std::vector<uint8_t> full = w.take();
    EXPECT_EQ(full.size(), 246u);
    EXPECT_EQ(full[1], 16);
    // The loop above relies on this too: had the first take() kept its object, the sixteenth add
    // of the loop would already have been refused.
    EXPECT_TRUE(w.empty());
}

TEST(SimulatorEncoding, Cp56Time2aFields) {
    // 2024-05-17 (a Friday) 12:34:56.789 UTC = 1715949296789 ms.
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1715949296789LL));
    // ms 56789 = DD D5; minute 34; hour 12; day 17 | Friday (5) << 5; month 5; year 24.
    const auto octets = Cp56Time::encode(t, true);
    // Milliseconds go low octet first. The day octet is 17 | 5 << 5 = 0x11 | 0xA0 = 0xB1.
    EXPECT_EQ(toHex({octets.begin(), octets.end()}), "D5 DD 22 0C B1 05 18");
}

// The stream runs round its address range, so the last value of an address comes from the last
// round that reached it, and an address never sent has none.
TEST(SimulatorEncoding, StreamLastValuePerIoa) {
    StreamConfig s;
    s.objects = 100;
    s.ioaFirst = 10;
    s.ioaCount = 30;
    struct Case {
        uint32_t ioa;
        std::optional<float> last;
    };
    // Object j -> IOA 10 + j % 30, value j + 1.
    for (const Case& k : {Case{10, 91.0f}, Case{19, 100.0f}, Case{20, 71.0f}, Case{39, 90.0f}, Case{9, std::nullopt},
                          Case{40, std::nullopt}}) {
        SCOPED_TRACE(k.ioa);
        EXPECT_EQ(s.lastValue(k.ioa), k.last);
    }
    // Five objects do not fill one round: they reach IOA 10 to 14 with values 1 to 5, so 15 has no
    // value although it is inside the configured range.
    s.objects = 5;
    EXPECT_EQ(s.lastValue(14), 5.0f);
    EXPECT_EQ(s.lastValue(15), std::nullopt);  // never reached
}

// The accepted text mixes what the format allows: blanks, tabs or commas between fields, types by
// name or number, decimal or hexadecimal addresses, an optional rate, trailing comments and CR LF
// line ends.
TEST(SimulatorPointFile, ParsesLinesAndNamesTheBadOne) {
    std::vector<SimPoint> pts;
    std::string error;
    ASSERT_TRUE(PointFile::parse("# comment\n\n a M_SP_NA_1 100 1\nb,13,0x10,-2.5,0.5  # trailing\n"
                                 "c\t36\t7\t1e3\r\n",
                                 "f", pts, error))
        << error;
    // The comment line and the empty line yield no points.
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_EQ(pts[0].name, "a");
    EXPECT_EQ(pts[0].type, 1);
    EXPECT_EQ(pts[1].ioa, 16u);
    EXPECT_EQ(pts[1].value, -2.5);
    EXPECT_EQ(pts[1].rate, 0.5);
    EXPECT_EQ(pts[2].type, 36);
    EXPECT_EQ(pts[2].value, 1000.0);

    struct Case {
        const char* text;
        const char* error;
    };
    // Messages carry the file label and the line counted from 1. The rows sit at the edges:
    // 16777216 is 2^24, one more than three octets hold, and the last row shows that an address
    // must be unique even across different types.
    const Case cases[] = {
        {"a 1 100\n", "f:1: expected: name type ioa value [rate]"},
        {"ok 1 1 0\na 2 100 1\n", "f:2: unknown type '2' (1, 3, 9, 11, 13, 30, 31, 34, 35, 36)"},
        {"a 1 16777216 1\n", "f:1: bad IOA '16777216' (0..16777215)"},
        {"a 1 -1 1\n", "f:1: bad IOA '-1' (0..16777215)"},
        {"a 1 1 2\n", "f:1: a single point is 0 or 1"},
        {"a 31 1 4\n", "f:1: a double point is 0, 1, 2 or 3"},
        {"a 9 1 1.5\n", "f:1: a normalized value lies within -1..1"},
        {"a 11 1 0.5\n", "f:1: a scaled value is a whole number -32768..32767"},
        {"a 13 1 nan\n", "f:1: bad value 'nan'"},
        {"a 13 1 1 x\n", "f:1: bad rate 'x'"},
        {"a 13 1 1\nb 1 1 0\n", "f:2: IOA 1 appears twice"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // Starting from three known points shows that a failed parse writes nothing to its output,
        // even when an earlier line was good, as in the second row.
        std::vector<SimPoint> out = pts;
        EXPECT_FALSE(PointFile::parse(k.text, "f", out, error));
        EXPECT_EQ(error, k.error);
        EXPECT_EQ(out.size(), 3u);  // untouched on failure
    }
}

TEST(SimulatorCli, StationsFromFlagsRangesAndSpecs) {
    const std::string file = ::testing::TempDir() + "sim-cli-points.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(file) << "a 13 5 1.5\n";
    SimOptions o;
    std::string error;
    ASSERT_TRUE(SimCli::parse({"--ca", "5", "--k", "3", "--ports", "20000-20002", "--points", file, "--station",
                               "port=0,ca=9,fault=silence,blast=300,mode=a,verbose", "--seconds", "1.5"},
                              o, error))
        << error;
    // The port range gives three stations and --station adds a fourth to them instead of replacing
    // them.
    ASSERT_EQ(o.stations.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(o.stations[i].port, 20000 + i);
        // The common address counts up with the port, so 20002 gets 5 + 2 = 7.
        EXPECT_EQ(o.stations[i].commonAddress, 5 + i);
        EXPECT_EQ(o.stations[i].points.size(), 1u);
        EXPECT_EQ(o.stations[i].k, 3);
    }
    // This reference points into o.stations and must not be used after the next parse, which fills
    // the same options again.
    const StationConfig& s = o.stations[3];
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.commonAddress, 9);
    EXPECT_EQ(s.k, 3);  // the global setting, not overridden
    EXPECT_EQ(s.fault, Fault::Silence);
    EXPECT_EQ(s.stream.objects, 300u);
    EXPECT_FALSE(s.stream.honourK);
    // The bare word verbose is accepted without a value, unlike the word oops among the bad cases
    // below.
    EXPECT_TRUE(s.verbose);
    EXPECT_EQ(o.seconds, 1.5);

    // Parsing no arguments into the used options must drop the four earlier stations and leave a
    // single default one.
    ASSERT_TRUE(SimCli::parse({}, o, error));
    ASSERT_EQ(o.stations.size(), 1u);
    EXPECT_EQ(o.stations[0].port, 2404);
    EXPECT_EQ(o.stations[0].bindAddress, "127.0.0.1");

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case bad[] = {
        {{"--port", "70000"}, "port '70000': expected a whole number in range"},
        {{"--ports", "5-4"}, "--ports '5-4': expected FIRST-LAST, e.g. 20000-20999"},
        {{"--station", "port=1,oops"}, "--station 'port=1,oops': expected key=value, got 'oops'"},
        {{"--station", "colour=red"}, "--station: unknown setting 'colour'"},
        {{"--fault", "gremlins"}, "fault 'gremlins': see --help for the fault names"},
        {{"--k", "0"}, "k '0': k is at least 1"},
        {{"--ca"}, "--ca needs a value"},
        {{"--points", "/nonexistent/p.txt"}, "/nonexistent/p.txt: cannot open"},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.error);
        EXPECT_FALSE(SimCli::parse(k.args, o, error));
        // The whole message is compared, so a change of wording in the parser has to be made here
        // as well.
        EXPECT_EQ(error, k.error);
    }
    std::remove(file.c_str());
}

TEST(SimulatorCli, TlsSettingsGlobalAndPerStation) {
    SimOptions o;
    std::string error;
    // The flags outside --station are the defaults of both stations; a key inside a specification
    // overrides them for that station alone.
    ASSERT_TRUE(SimCli::parse({"--tls-cert", "s.pem", "--tls-key", "s.key", "--tls-ca", "ca.pem",
                               "--tls-require-client-cert", "--station", "port=1",
                               "--station", "port=2,tls-cert=,tls-max-version=1.2,tls-ciphers=AES256-GCM-SHA384"},
                              o, error))
        << error;
    ASSERT_EQ(o.stations.size(), 2u);
    const SimTlsConfig& a = o.stations[0].tls;
    EXPECT_TRUE(a.enabled());
    EXPECT_EQ(a.certFile, "s.pem");
    EXPECT_EQ(a.keyFile, "s.key");
    EXPECT_EQ(a.caFile, "ca.pem");
    EXPECT_TRUE(a.requireClientCert);
    const SimTlsConfig& b = o.stations[1].tls;
    // An empty certificate name is enough to disable TLS, while the other TLS settings of the
    // station are still stored.
    EXPECT_FALSE(b.enabled());  // tls-cert= turns TLS off for that station
    EXPECT_EQ(b.maxVersion, "1.2");
    EXPECT_EQ(b.ciphers, "AES256-GCM-SHA384");
    EXPECT_FALSE(SimCli::parse({"--tls-max-version", "1.1"}, o, error));
    EXPECT_EQ(error, "tls-max-version '1.1': 1.2 or 1.3");
    EXPECT_FALSE(SimCli::parse({"--tls-colour", "red"}, o, error));
    EXPECT_EQ(error, "unknown setting 'tls-colour'");
    // A station whose files do not load is refused with the file named.
    SimServer sim;
    StationConfig c;
    c.tls.certFile = "/nonexistent/s.pem";
    EXPECT_LT(sim.addStation(c, &error), 0);
    // Only the start of the message is compared; the reason after the colon is left open and shown
    // if the check fails.
    EXPECT_EQ(error.rfind("tls-cert '/nonexistent/s.pem': ", 0), 0u) << error;
}

}  // namespace
