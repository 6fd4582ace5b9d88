// iec104-sim --config: the simulator serves the stations of a driver
// configuration file, and the driver started from the same file (ports moved
// to free loopback ports) reads each tag's expected value through dlopen.
// Also <DriverLogLevel> on a live driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaptureFd.h"
#include "support/LoopbackPorts.h"
#include "support/PluginHost.h"
#include "SimServer.h"
#include "support/RawMaster.h"
#include "support/TempFile.h"
#include "support/TestPki.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(20);

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `text` with every "<Port>from</Port>" moved to the matching port of `to`.
std::string withPorts(std::string text, const std::vector<std::pair<unsigned, unsigned>>& moves) {
    for (const auto& [from, to] : moves) {
        const std::string a = "<Port>" + std::to_string(from) + "</Port>";
        const auto at = text.find(a);
        if (at == std::string::npos) ADD_FAILURE() << "no " << a;
        else text.replace(at, a.size(), "<Port>" + std::to_string(to) + "</Port>");
    }
    return text;
}

// iec104-sim as a child process; stopped (SIGTERM, then waited for) when the object goes.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> all = {IEC104_SIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, IEC104_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // Reads the child's output until it holds `count` lines containing `text`.
    bool waitForLines(const std::string& text, int count) {
        const auto end = Clock::now() + DEADLINE;
        for (;;) {
            int found = 0;
            for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++found;
            if (found >= count) return true;
            if (Clock::now() >= end) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n == 0) return false;  // the simulator ended
                if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

struct Expected {
    std::size_t index;
    double value;
};

class SimDriverConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        driver = host.create();
    }
    void TearDown() override {
        if (driver) host.destroy(driver);
    }
    // Waits until every tag holds its expected value with good quality.
    bool waitForValues(const std::vector<Expected>& expected, std::string& last) {
        const auto end = Clock::now() + DEADLINE;
        for (;;) {
            bool all = true;
            last.clear();
            for (const Expected& e : expected) {
                ExternTagData d{};
                if (!host.readTagDataByIndex(e.index, d) || std::fabs(d.value - e.value) > 1e-4 || d.quality != 0 ||
                    d.timestamp == 0) {
                    all = false;
                    last += "index " + std::to_string(e.index) + ": " + std::to_string(d.value) + " q " +
                            std::to_string(d.quality) + "; ";
                }
            }
            if (all) return true;
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    PluginHost host;
    IDDriver* driver = nullptr;
};

// Values without SimValue come from the IOA: single point IOA % 2, double
// point 1 + IOA % 2, normalized (IOA % 100) / 100, scaled IOA % 32768, float the IOA.
TEST_F(SimDriverConfig, TheDemosFileServedAndRead) {
    const auto ports = freeLoopbackPorts(2);
    TempFile cfg(withPorts(readFile(std::string(IEC104_SOURCE_DIR) + "/examples/demo/demo-config.xml"),
                           {{2404, ports[0]}, {2405, ports[1]}}));
    Simulator sim({"--config", cfg.path(), "--seconds", "60"});
    ASSERT_TRUE(sim.waitForLines(" listening on 127.0.0.1:", 2)) << sim.output();
    ASSERT_TRUE(driver->start(cfg.path()));
    std::string last;
    EXPECT_TRUE(waitForValues({{0, 1001 % 2},               // north_breaker DI
                               {1, 1002 % 2},               // north_pump DI
                               {2, 1 + 1101 % 2},           // north_isolator DPI
                               {3, 0.01},                   // north_valve AI, IOA 2001
                               {4, 0.02},                   // north_tank_level AI, IOA 2002
                               {5, 2101},                   // north_feeder_amps AI11
                               {6, 2201},                   // north_power_mw FI
                               {7, 1001 % 2},               // south_alarm DIS
                               {8, 1 + 1101 % 2},           // south_earth_switch DPI
                               {9, 0.01},                   // south_level AIS, IOA 2001
                               {10, 0.01},                  // south_bus_kv AIS, IOA 2101
                               {11, 2201}},                 // south_frequency_hz FI
                              last))
        << last << "\n" << sim.output();
    driver->stop();
}

// The annotated example: a skipped and a refused tag take no point; the
// other addresses and common addresses are the file's.
TEST_F(SimDriverConfig, TheAnnotatedExampleServedAndRead) {
    const auto ports = freeLoopbackPorts(2);
    TempFile cfg(withPorts(readFile(std::string(IEC104_SOURCE_DIR) + "/examples/driver-config-annotated.xml"),
                           {{2404, ports[0]}, {2405, ports[1]}}));
    Simulator sim({"--config", cfg.path(), "--seconds", "60"});
    ASSERT_TRUE(sim.waitForLines(" listening on 127.0.0.1:", 2)) << sim.output();
    EXPECT_NE(sim.output().find("ca=1 listening on 127.0.0.1:" + std::to_string(ports[0]) + " (3 points)"),
              std::string::npos)
        << sim.output();
    EXPECT_NE(sim.output().find("ca=2 listening on 127.0.0.1:" + std::to_string(ports[1]) + " (2 points)"),
              std::string::npos)
        << sim.output();
    ASSERT_TRUE(driver->start(cfg.path()));
    std::string last;
    EXPECT_TRUE(waitForValues({{0, 1001 % 2},      // North_Breaker DI
                               {1, 2001},          // North_Voltage FI
                               {2, 1 + 1001 % 2},  // South_Breaker DPI
                               {3, 0.02},          // North_Current AI, IOA 2002
                               {4, 0.01}},         // South_Power AIS, IOA 2001
                              last))
        << last << "\n" << sim.output();
    driver->stop();
}

// SimValue and SimRate give a point its start and change; a non-loopback
// address is served on 127.0.0.1 with a note; <DriverLogLevel>WARN</...>
// leaves the driver's DEBUG and INFO lines out while the values still arrive.
TEST_F(SimDriverConfig, SimValuesMappedAddressAndALogLevelOnALiveDriver) {
    const unsigned port = freeLoopbackPorts(1)[0];
    const std::string p = std::to_string(port);
    const std::string conn = "<Network><IpAddress>%IP%</IpAddress><Port>" + p +
                             "</Port></Network><Protocol><SlaveAddress>7</SlaveAddress><GiInterval>60</GiInterval>"
                             "<WindowParameters><K>12</K><W>8</W></WindowParameters><Timers><T0>30</T0><T1>15</T1>"
                             "<T2>10</T2><T3>20</T3></Timers></Protocol>";
    auto file = [&](const std::string& ip, const std::string& level) {
        std::string c = conn;
        c.replace(c.find("%IP%"), 4, ip);
        return "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
               "<MaxMasters>1</MaxMasters>" + level + "</GlobalOptions><Masters><MasterConnection masterId=\"1\" "
               "name=\"Site\">" + c + "</MasterConnection></Masters><Tags>"
               "<Tag Name=\"flow\" Type=\"FI\" masterId=\"1\" IOA=\"10\" SimValue=\"12.5\"/>"
               "<Tag Name=\"open\" Type=\"DI\" masterId=\"1\" IOA=\"11\" SimValue=\"1\"/>"
               "<Tag Name=\"amps\" Type=\"AI11\" masterId=\"1\" IOA=\"12\" SimValue=\"-300\" SimRate=\"0\"/>"
               "</Tags></Options>";
    };
    TempFile simFile(file("10.1.2.3", ""));
    Simulator sim({"--config", simFile.path(), "--seconds", "60"});
    ASSERT_TRUE(sim.waitForLines(" listening on 127.0.0.1:" + p, 1)) << sim.output();
    EXPECT_NE(sim.output().find("iec104-sim: MasterConnection masterId=1 name=\"Site\": '10.1.2.3' is not a loopback "
                                "address, served on 127.0.0.1:" + p),
              std::string::npos)
        << sim.output();

    TempFile hostFile(file("127.0.0.1", "<DriverLogLevel>WARN</DriverLogLevel>"));
    std::string out;
    {
        CaptureFd capture(1);
        ASSERT_TRUE(driver->start(hostFile.path()));
        std::string last;
        EXPECT_TRUE(waitForValues({{0, 12.5}, {1, 1}, {2, -300}}, last)) << last;
        driver->stop();
        out = capture.text();
    }
    EXPECT_EQ(out.find("] [DEBUG] [TID:"), std::string::npos) << out;
    EXPECT_EQ(out.find("] [INFO] [TID:"), std::string::npos) << out;
    EXPECT_NE(out.find("[IEC104] Driver started"), std::string::npos) << "the lifecycle lines stay: " << out;
}

// A command tag of the file is an executable point of the served station: a
// host's writeTag goes out as the tag's command, the simulator executes it on
// the point at that address and returns it, and the tag takes the value.
TEST_F(SimDriverConfig, CommandTagsOfTheFileAreExecuted) {
    const std::string p = std::to_string(freeLoopbackPorts(1)[0]);
    TempFile cfg("<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
                 "<MaxMasters>1</MaxMasters><DriverLogLevel>WARN</DriverLogLevel></GlobalOptions><Masters>"
                 "<MasterConnection masterId=\"1\" name=\"Site\"><Network><IpAddress>127.0.0.1</IpAddress><Port>" + p +
                 "</Port></Network><Protocol><SlaveAddress>3</SlaveAddress><GiInterval>60</GiInterval>"
                 "<WindowParameters><K>12</K><W>8</W></WindowParameters><Timers><T0>30</T0><T1>15</T1><T2>10</T2>"
                 "<T3>20</T3></Timers></Protocol></MasterConnection></Masters><Tags>"
                 "<Tag Name=\"breaker\" Type=\"DO\" masterId=\"1\" IOA=\"20\" Command=\"C_SC_NA_1\" SimValue=\"0\"/>"
                 "<Tag Name=\"setpoint\" Type=\"FI\" masterId=\"1\" IOA=\"21\" Command=\"C_SE_NC_1\"/>"
                 "</Tags></Options>");
    Simulator sim({"--config", cfg.path(), "--seconds", "60"});
    ASSERT_TRUE(sim.waitForLines(" listening on 127.0.0.1:" + p, 1)) << sim.output();
    ASSERT_TRUE(driver->start(cfg.path()));
    std::string last;
    ASSERT_TRUE(waitForValues({{0, 0}, {1, 21}}, last)) << last << sim.output();
    ASSERT_TRUE(driver->writeTag(0, 1));
    ASSERT_TRUE(driver->writeTag(1, -7.25));
    EXPECT_TRUE(waitForValues({{0, 1}, {1, -7.25}}, last)) << last << sim.output();
    driver->stop();
}

}  // namespace

// The start line says which stations serve TLS, so that a plain master's
// silent failure against one is not a puzzle.
TEST(SimulatorStartLine, SaysWhenAStationServesTls) {
    TestPki pki;
    TestPki::CertOptions o;
    o.commonName = "station";
    o.altNames = "IP:127.0.0.1";
    const TestPki::Identity& id = pki.issue("station", o);
    const auto ports = freeLoopbackPorts(2);
    Simulator sim({"--station", "port=" + std::to_string(ports[0]) + ",ca=1,tls-cert=" + id.certPath +
                                   ",tls-key=" + id.keyPath,
                   "--station", "port=" + std::to_string(ports[1]) + ",ca=2", "--seconds", "60"});
    ASSERT_TRUE(sim.waitForLines(" listening on 127.0.0.1:", 2)) << sim.output();
    EXPECT_NE(sim.output().find("ca=1 listening on 127.0.0.1:" + std::to_string(ports[0]) + " (TLS, 0 points)"),
              std::string::npos)
        << sim.output();
    EXPECT_NE(sim.output().find("ca=2 listening on 127.0.0.1:" + std::to_string(ports[1]) + " (0 points)"),
              std::string::npos)
        << sim.output();
}

namespace {

// One file with field settings, served by iec104-sim --config and read by the
// driver: the station listens on ::1 (the Host), answers the interrogation
// with time-tagged types and UTC time tags, and runs the file's window; the
// driver reads the time-tagged answers (accept), their UTC time in a zone with
// summer time, and 16384 as exactly 0.5.
TEST_F(SimDriverConfig, FieldSettingsServedAndRead) {
    const unsigned port = freeLoopbackPorts(1)[0];
    const std::string p = std::to_string(port);
    const std::string text =
        "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
        "<MaxMasters>1</MaxMasters><DriverLogLevel>WARN</DriverLogLevel></GlobalOptions><Masters>"
        "<MasterConnection masterId=\"1\" name=\"Field\"><Network><Host>::1</Host><Port>" + p + "</Port></Network>"
        "<Protocol><SlaveAddress>9</SlaveAddress><GiInterval>0</GiInterval>"
        "<WindowParameters Apply=\"1\"><K>4</K><W>2</W></WindowParameters>"
        "<Timers Apply=\"1\"><T0>10</T0><T1>20</T1><T2>5</T2><T3>30</T3></Timers>"
        "<TimeBase>UTC</TimeBase><NormalizedScale>32768</NormalizedScale>"
        "<InterrogationTimeTags>accept</InterrogationTimeTags></Protocol></MasterConnection></Masters><Tags>"
        "<Tag Name=\"alarm\" Type=\"DIS\" masterId=\"1\" IOA=\"20\" SimValue=\"1\"/>"
        "<Tag Name=\"level\" Type=\"AIS\" masterId=\"1\" IOA=\"21\" SimValue=\"0.5\"/>"
        "</Tags></Options>";
    TempFile cfg(text);
    const char* const oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    Simulator sim({"--config", cfg.path(), "--seconds", "60"});
    ASSERT_TRUE(sim.waitForLines(" listening on ::1:" + p, 1)) << sim.output();
    ASSERT_TRUE(driver->start(cfg.path()));
    std::string last;
    EXPECT_TRUE(waitForValues({{0, 1}, {1, 0.5}}, last)) << last << "\n" << sim.output();
    ExternTagData level{};
    ASSERT_TRUE(host.readTagDataByIndex(1, level));
    EXPECT_EQ(level.value, 0.5) << "raw / 32768";
    // The station's UTC time read as UTC: an hour off would be local standard time.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_LT(std::llabs(static_cast<long long>(level.timestamp) - nowMs), 30LL * 60 * 1000);
    driver->stop();
    if (oldTz) setenv("TZ", savedTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace

// --control: a path of a station is cut from standard input while the simulator runs.
TEST(SimControl, CutsAPathFromStandardInput) {
    const std::vector<unsigned> ports = freeLoopbackPorts(2);
    const std::string command = std::string("'") + IEC104_SIM_PATH + "' --control --seconds 4 --station port=" +
                                std::to_string(ports[0]) + ",ca=3,path=127.0.0.1:" + std::to_string(ports[1]) +
                                " >/dev/null";
    FILE* sim = popen(command.c_str(), "w");
    ASSERT_NE(sim, nullptr);
    std::unique_ptr<RawMaster> first, second;
    ASSERT_TRUE(SimServer::waitUntil(
        [&] {
            first = std::make_unique<RawMaster>(static_cast<uint16_t>(ports[0]));
            second = std::make_unique<RawMaster>(static_cast<uint16_t>(ports[1]));
            return first->connected() && second->connected();
        },
        std::chrono::seconds(10)));
    std::fputs("cut 3 2 reset\n", sim);
    std::fflush(sim);
    EXPECT_EQ(second->next(std::chrono::milliseconds(5000)), "RESET");
    first->send("68 04 43 00 00 00");
    EXPECT_EQ(first->next(), "68 04 83 00 00 00");
    pclose(sim);  // ends with its --seconds
}

