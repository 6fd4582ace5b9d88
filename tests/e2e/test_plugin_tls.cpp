// The driver over TLS as a host sees it: the plug-in loaded with dlopen,
// simulated outstations on 127.0.0.1 serving TLS with certificates made for
// the test run, next to plain ones. Above TLS everything is the plain
// connection's: the same octets, the same timers and the same reconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SimServer.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/Hex.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"
#include "support/TestPki.h"

namespace {

using std::chrono::seconds;

// The name follows from the address, so point(13, 100, 12.5) is called "p100". The type is the IEC
// 60870-5-104 type identification: 1 a single point, 13 a short float, 36 a short float with time
// tag. Quality 0 means good.
SimPoint point(uint8_t type, uint32_t ioa, double value, uint8_t quality = 0) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    p.quality = quality;
    return p;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::size_t count(const std::string& s, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

// Each test adds its stations, starts the simulator, writes a configuration with the ports it got
// and then starts the driver. Expectations come from three sides: tag values read through the
// driver, the simulator's record and counters, and the captured standard output.
class PluginTls : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown, which therefore checks both
        // driver and out before using them.
        ASSERT_TRUE(host.loaded()) << host.error();
        // Capturing starts before the driver exists, so its output is held from creation on.
        out.emplace(1);
        driver = host.create();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        // The driver goes before the simulator stops, so it never sees that stop as a lost
        // connection, and before the text is read, so its last lines are in it.
        if (driver) host.destroy(driver);
        driver = nullptr;
        sim.stop();
        const std::string text = out ? out->text() : std::string();
        if (HasFailure()) {
            std::istringstream in(text);
            for (std::string l; std::getline(in, l);)
                if (!contains(l, "] [DEBUG] [")) std::fprintf(stderr, "  | %s\n", l.c_str());
        }
    }
    std::string output() { return out ? out->text() : std::string(); }

    // A station serving TLS with the test CA's certificate for 127.0.0.1 and
    // station.test, demanding the master's certificate.
    int addTlsStation(uint16_t ca, std::vector<SimPoint> points, Fault fault = Fault::None) {
        StationConfig c;
        c.commonAddress = ca;
        c.points = std::move(points);
        c.fault = fault;
        c.tls.certFile = station.certPath;
        c.tls.keyFile = station.keyPath;
        c.tls.caFile = root.certPath;
        c.tls.requireClientCert = true;
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        const int st = sim.addStation(c, &error);
        EXPECT_GE(st, 0) << error;
        return st;
    }
    int addPlainStation(uint16_t ca, std::vector<SimPoint> points) {
        StationConfig c;
        c.commonAddress = ca;
        c.points = std::move(points);
        std::string error;
        const int st = sim.addStation(c, &error);
        EXPECT_GE(st, 0) << error;
        return st;
    }
    // `extra` lands directly behind the closing quote of KeyFile, so it must begin with a space,
    // as in ` ServerName="station.test"`.
    std::string tlsElement(const std::string& extra = "") const {
        return "<Tls CaFile=\"" + root.certPath + "\" CertFile=\"" + master.certPath + "\" KeyFile=\"" +
               master.keyPath + "\"" + extra + "/>";
    }
    // `index` is the tag's position in the list given to configXml. The timestamp check keeps an
    // untouched tag from passing where zero is expected. Values are compared exactly, so use ones
    // a 32-bit float holds exactly, such as 12.5 or -40.75, not 0.1.
    bool holds(int index, double value, uint8_t quality = 0) {
        ExternTagData d{};
        return driver->readTag(index, &d) == 0 && d.timestamp != 0 && d.value == value && d.quality == quality;
    }
    bool waitForValue(int index, double value, uint8_t quality = 0, seconds limit = seconds(10)) {
        return SimServer::waitUntil([&] { return holds(index, value, quality); }, limit);
    }

    // Declaration order matters: the identities are issued by pki, and root must exist before the
    // two that it signs.
    TestPki pki;
    const TestPki::Identity& root = pki.issue("ca", {"Test CA", "", -3600, 86400, true});
    const TestPki::Identity& station = pki.issue("station", {"station", "IP:127.0.0.1,DNS:station.test"}, &root);
    const TestPki::Identity& master = pki.issue("master", {"master"}, &root);
    PluginHost host;
    SimServer sim;
    std::optional<CaptureFd> out;
    IDDriver* driver = nullptr;
    // Filled in by each test because the ports are known only once the stations are added. The
    // file lasts until the fixture goes, after the driver.
    std::optional<TempFile> cfg;
};

TEST_F(PluginTls, MutualTlsBesidePlainCarriesInterrogationAndSpontaneousDataIntoTheRightTags) {
    // The same IOAs at both stations: a value in the wrong connection's tag shows.
    const int t = addTlsStation(1, {point(13, 100, 12.5), point(1, 101, 1, 0x20), point(36, 102, 3.25)});
    const int p = addPlainStation(2, {point(13, 100, -40.75), point(1, 101, 0, 0x80)});
    ASSERT_TRUE(sim.start());
    // Tags of both stations share addresses and differ only in the master id. List order gives the
    // indexes used below: T100 is 0, P100 1, T101 2, P101 3 and T102 4.
    cfg.emplace(configXml({{1, "T", "127.0.0.1", sim.port(t), 1, 255, tlsElement()},
                           {2, "P", "127.0.0.1", sim.port(p), 2, 255}},
                          {{"T100", "FI", 1, 100}, {"P100", "FI", 2, 100}, {"T101", "DI", 1, 101},
                           {"P101", "DI", 2, 101}, {"T102", "FI", 1, 102}}));
    ASSERT_TRUE(driver->start(cfg->path()));

    // The interrogation after STARTDT con, from both.
    EXPECT_TRUE(waitForValue(0, 12.5));
    EXPECT_TRUE(waitForValue(1, -40.75));
    EXPECT_TRUE(waitForValue(2, 1, 0x20));
    EXPECT_TRUE(waitForValue(3, 0, 0x80));
    EXPECT_TRUE(waitForValue(4, 3.25));
    // Spontaneous data (cause 3), the time-tagged one included.
    ASSERT_TRUE(sim.setPoint(t, 100, 99.5));
    ASSERT_TRUE(sim.setPoint(t, 102, -7.25));
    ASSERT_TRUE(sim.setPoint(p, 100, 1.5));
    EXPECT_TRUE(waitForValue(0, 99.5));
    EXPECT_TRUE(waitForValue(4, -7.25));
    EXPECT_TRUE(waitForValue(1, 1.5));

    // Inside TLS the master's octets are those of a plain connection.
    const std::vector<ReceivedApdu> tlsIn = sim.received(t);
    const std::vector<ReceivedApdu> plainIn = sim.received(p);
    // Stops the test here if frames are lacking, since the checks below index the first two.
    ASSERT_GE(tlsIn.size(), 2u);
    ASSERT_GE(plainIn.size(), 2u);
    // STARTDT act: start octet 68, length 4, then the control field.
    EXPECT_EQ(toHex(tlsIn[0].octets), "68 04 07 00 00 00");
    // Length 0E is 14: four control octets with both sequence numbers 0, then type 64 (100,
    // interrogation), one object, cause 6 (activation), originator 0, common address 1 low octet
    // first, object address 0 in three octets, and qualifier 14 (20, whole station).
    EXPECT_EQ(toHex(tlsIn[1].octets), "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    // Only the common address differs, 2 instead of 1.
    EXPECT_EQ(toHex(plainIn[1].octets), "68 0E 00 00 00 00 64 01 06 00 02 00 00 00 00 14");
    const StationStats ts = sim.stats(t), ps = sim.stats(p);
    EXPECT_EQ(ts.tlsHandshakes, 1u);
    EXPECT_EQ(ts.tlsFailures, 0u);
    EXPECT_EQ(ps.tlsHandshakes, 0u);
    EXPECT_EQ(ts.connections, 1u);
    // The counters are unsigned, so the sum is zero only if each of them is.
    EXPECT_EQ(ts.sequenceErrors + ps.sequenceErrors + ts.badAcks + ps.badAcks, 0u);

    // Destroyed early so the text also holds the shutdown lines; the null pointer keeps TearDown
    // from destroying it again.
    host.destroy(driver);
    driver = nullptr;
    const std::string text = output();
    EXPECT_TRUE(contains(text, "[T] TLS established: TLSv1.3 TLS_")) << "TLS 1.3 is preferred";
    EXPECT_EQ(count(text, "[T] Connected"), 1u);
    EXPECT_EQ(count(text, "[P] Connected"), 1u);
    EXPECT_FALSE(contains(text, "[P] TLS"));
    EXPECT_FALSE(contains(text, "[ERROR]"));
    EXPECT_FALSE(contains(text, "[WARN]"));
}

TEST_F(PluginTls, LostTlsConnectionIsReconnectedAfterTheDelayAndInterrogatedAgain) {
    const int t = addTlsStation(1, {point(13, 100, 1.0)});
    ASSERT_TRUE(sim.start());
    // The outstation's certificate is checked for a DNS name this time.
    cfg.emplace(configXml({{1, "T", "127.0.0.1", sim.port(t), 1, 255, tlsElement(" ServerName=\"station.test\"")}},
                          {{"T100", "FI", 1, 100}}));
    ASSERT_TRUE(driver->start(cfg->path()));
    ASSERT_TRUE(waitForValue(0, 1.0));
    // Changed while the connection is down: only the next interrogation brings it.
    ASSERT_TRUE(sim.dropConnection(t));
    const auto droppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.setPoint(t, 100, 2.0, std::nullopt, false));
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(t).tlsHandshakes == 2; }, std::chrono::seconds(10)));
    // The reconnect delay is 5 s. The clock is read just after the drop, when the delay may
    // already be running, hence 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - droppedAt, std::chrono::milliseconds(4900));
    EXPECT_TRUE(waitForValue(0, 2.0));
    EXPECT_EQ(sim.stats(t).sequenceErrors, 0u);
    host.destroy(driver);
    driver = nullptr;
    const std::string text = output();
    EXPECT_EQ(count(text, "[T] Server closed connection"), 1u);
    EXPECT_EQ(count(text, "[T] TLS established: "), 2u);
    // A connection closed by the outstation must not count as an error.
    EXPECT_FALSE(contains(text, "[ERROR]"));
}

TEST_F(PluginTls, T1ClosesATlsOutstationThatNeverConfirmsStartdt) {
    const int t = addTlsStation(1, {point(13, 100, 1.0)}, Fault::Silence);
    ASSERT_TRUE(sim.start());
    cfg.emplace(configXml({{1, "T", "127.0.0.1", sim.port(t), 1, 255, tlsElement()}}, {{"T100", "FI", 1, 100}}));
    ASSERT_TRUE(driver->start(cfg->path()));
    // t1 (15 s) runs from the STARTDT act of each connection, then the reconnect delay (5 s).
    auto startdtActs = [&] {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (const ReceivedApdu& a : sim.received(t))
            if (toHex(a.octets) == "68 04 07 00 00 00") at.push_back(a.at);
        return at;
    };
    // Two acts need about 15 + 5 = 20 s, so 35 s leaves room for a slow machine.
    ASSERT_TRUE(SimServer::waitUntil([&] { return startdtActs().size() >= 2; }, std::chrono::seconds(35)));
    const auto acts = startdtActs();
    // 15 s of t1 plus 5 s of delay, less 100 ms of slack.
    EXPECT_GE(acts[1] - acts[0], std::chrono::milliseconds(19900));
    // The outstation is silent only above TLS: the handshake completes on both connections.
    EXPECT_EQ(sim.stats(t).tlsHandshakes, 2u);
    host.destroy(driver);
    driver = nullptr;
    const std::string text = output();
    EXPECT_TRUE(contains(text, "[T] T1 expired"));
    // Comparing the counts shows that nothing but t1 expiry was logged as an error, however often
    // it expired.
    EXPECT_EQ(count(text, "[ERROR]"), count(text, "T1 expired"));
}

TEST_F(PluginTls, APlainConnectionToATlsStationShowsOnlyThatTheServerClosed) {
    // The outstation takes STARTDT act for a broken ClientHello and closes;
    // what it may send first is no APDU and shows nowhere.
    const int t = addTlsStation(1, {point(13, 100, 1.0)});
    ASSERT_TRUE(sim.start());
    cfg.emplace(configXml({{1, "T", "127.0.0.1", sim.port(t), 1, 255}}, {{"T100", "FI", 1, 100}}));
    ASSERT_TRUE(driver->start(cfg->path()));
    // A second connection: the first one has been closed by the outstation.
    ASSERT_TRUE(SimServer::waitUntil([&] { return sim.stats(t).connections >= 2; }, seconds(30)));
    host.destroy(driver);
    driver = nullptr;
    const std::string text = output();
    EXPECT_GE(count(text, "[T] Server closed connection"), 1u);
    EXPECT_FALSE(contains(text, "[ERROR]"));
    EXPECT_FALSE(contains(text, "[WARN]"));
    EXPECT_FALSE(contains(text, "RX frame"));
}

}  // namespace
