// iec104-monitor and the demo, run as child processes the way a user runs
// them: the built monitor loads the built plug-in, which talks to a real
// outstation simulator on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EventBurst.h"
#include "SimServer.h"
#include "support/ConfigXml.h"
#include "support/LoopbackPorts.h"
#include "support/TempFile.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::string buildDir() {
    std::string plugin = IEC104_PLUGIN_PATH;
    return plugin.substr(0, plugin.rfind('/'));
}
std::string monitorPath() { return buildDir() + "/iec104-monitor"; }

// A child process in a process group of its own, with standard output and
// standard error on pipes, or standard output on a pseudo-terminal, or (as
// when a user starts it) all three on a pseudo-terminal that is its
// controlling terminal, so that a typed Ctrl-C reaches its foreground group.
class Child {
public:
    enum class Io { Pipes, TerminalOut, Terminal };

    Child(const std::vector<std::string>& argv, Io io = Io::Pipes, int ttyCols = 80, int ttyRows = 30) {
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        if (io == Io::Pipes && pipe(out) != 0) return;
        if (io != Io::Terminal && pipe(err) != 0) return;
        std::string slave;
        if (io != Io::Pipes) {
            outFd_ = posix_openpt(O_RDWR | O_NOCTTY);
            grantpt(outFd_);
            unlockpt(outFd_);
            slave = ptsname(outFd_);
            int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
            winsize ws{};
            ws.ws_row = static_cast<unsigned short>(ttyRows);
            ws.ws_col = static_cast<unsigned short>(ttyCols);
            ioctl(s, TIOCSWINSZ, &ws);
            if (io == Io::TerminalOut) {
                termios t{};
                tcgetattr(s, &t);
                cfmakeraw(&t);  // keep the octets as the monitor writes them
                tcsetattr(s, TCSANOW, &t);
                out[1] = s;
            } else {
                close(s);
            }
        } else {
            outFd_ = out[0];
        }
        errFd_ = err[0];
        pid_ = fork();
        if (pid_ == 0) {
            if (io == Io::Terminal) {
                setsid();
                int t = open(slave.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
                dup2(t, 0);
                dup2(t, 1);
                dup2(t, 2);
            } else {
                setpgid(0, 0);
                dup2(out[1], 1);
                dup2(err[1], 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (out[1] >= 0) close(out[1]);
        if (err[1] >= 0) close(err[1]);
        fcntl(outFd_, F_SETFL, O_NONBLOCK);
        if (errFd_ >= 0) fcntl(errFd_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) close(outFd_);
        if (errFd_ >= 0) close(errFd_);
    }

    // Reads what the child wrote until `done` holds or `timeout` passes.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= end) return false;
            pump(20);
        }
        return true;
    }

    // Waits for the child to end (reading its output meanwhile); its exit
    // status, or -1 when it ended by a signal or had to be killed after `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exited_ = true;
                drain();
                return -1;
            }
            pump(20);
        }
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int sig) { kill(pid_, sig); }
    // Types on the child's terminal (Io::Terminal).
    void type(const std::string& keys) { (void)!write(outFd_, keys.data(), keys.size()); }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(int ms) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        poll(fds, errFd_ >= 0 ? 2 : 1, ms);
        readInto(outFd_, out_);
        if (errFd_ >= 0) readInto(errFd_, err_);
    }
    void drain() {
        // The child is gone; whatever it wrote is in the pipes already.
        for (int i = 0; i < 50; ++i) {
            std::size_t before = out_.size() + err_.size();
            pump(10);
            if (out_.size() + err_.size() == before) break;
        }
    }
    static void readInto(int fd, std::string& into) {
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            into.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool exited_ = false;
    std::string out_;
    std::string err_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// True when `wanted` appear in `text` as whole lines, in this order (other lines between).
::testing::AssertionResult linesInOrder(const std::string& text, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const auto& l : lines(text))
        if (next < wanted.size() && l == wanted[next]) ++next;
    if (next == wanted.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "line \"" << wanted[next] << "\" missing (or out of order) in:\n" << text;
}

const std::vector<std::string> STOP_LINES_HEAD = {"iec104-monitor: stopping the driver",
                                                  "[IEC104MasterDriver] thread exiting"};
const std::vector<std::string> STOP_LINES_TAIL = {"[IEC104MasterDriver] All client thread Stoped",
                                                  "[IEC104MasterDriver] Logger Shutdown done",
                                                  "[IEC104MasterDriver] stopped Final. Now you will start again"};

std::vector<std::string> stopLines(const std::vector<std::string>& stations) {
    std::vector<std::string> all = STOP_LINES_HEAD;
    for (const auto& s : stations) all.push_back("[" + s + "] Thread exiting");
    all.insert(all.end(), STOP_LINES_TAIL.begin(), STOP_LINES_TAIL.end());
    return all;
}

// One line of the monitor's --json output.
struct JsonTag {
    unsigned long snapshot = 0;
    std::size_t index = 0;
    std::string station, name, flags;
    double value = NAN;
    int quality = -1;
    long long timestamp = -1;
};

// The raw text of "key": a string's contents, an array's contents, or a number/null.
std::string field(const std::string& line, const std::string& key) {
    const std::string name = "\"" + key + "\":";
    std::size_t at = line.find(name);
    if (at == std::string::npos) return "<absent>";
    at += name.size();
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    if (line[at] == '[') return line.substr(at + 1, line.find(']', at) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// `text` without terminal escape sequences (ESC [ parameters letter) and carriage returns.
std::string withoutEscapes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::vector<JsonTag> parseJson(const std::string& out) {
    std::vector<JsonTag> tags;
    for (const auto& l : lines(out)) {
        if (l.empty() || l[0] != '{' || field(l, "kind") != "tag") continue;
        JsonTag t;
        t.snapshot = std::stoul(field(l, "snapshot"));
        t.index = std::stoul(field(l, "index"));
        t.station = field(l, "station");
        t.name = field(l, "name");
        std::string v = field(l, "value");
        t.value = v == "null" ? NAN : std::stod(v);
        // A failed read has null here; -1 marks it.
        std::string q = field(l, "quality"), ts = field(l, "timestamp");
        t.quality = q == "null" ? -1 : std::stoi(q);
        t.flags = field(l, "flags");
        t.timestamp = ts == "null" ? -1 : std::stoll(ts);
        tags.push_back(t);
    }
    return tags;
}

// The tags of the last complete snapshot, by name.
std::map<std::string, JsonTag> lastSnapshot(const std::vector<JsonTag>& all) {
    std::map<std::string, JsonTag> out;
    if (all.empty()) return out;
    for (const auto& t : all)
        if (t.snapshot == all.back().snapshot) out[t.name] = t;
    return out;
}

bool portFree(unsigned port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

SimPoint point(const std::string& name, uint8_t type, uint32_t ioa, double value, uint8_t quality = 0) {
    SimPoint p;
    p.name = name;
    p.type = type;
    p.ioa = ioa;
    p.value = value;
    p.quality = quality;
    return p;
}

// An in-process outstation on a free port.
struct Outstation {
    explicit Outstation(std::vector<SimPoint> points, uint16_t commonAddress = 1) {
        StationConfig c;
        c.commonAddress = commonAddress;
        c.points = std::move(points);
        std::string error;
        station = sim.addStation(c, &error);
        EXPECT_GE(station, 0) << error;
        EXPECT_TRUE(sim.start());
    }
    unsigned port() const { return sim.port(station); }
    SimServer sim;
    int station = -1;
};

// ---------------------------------------------------------------------------

TEST(Monitor, RejectedConfigurationEndsNonZeroWithTheDriversLines) {
    TempFile noMasters(
        "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
        "<MaxMasters>1</MaxMasters></GlobalOptions><Masters/></Options>");
    const std::string missing = "/tmp/iec104-monitor-no-such-file.xml";
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {missing, "Failed to load XML: " + missing},
        {noMasters.path(), "No masters configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Child monitor({monitorPath(), "--json", c.path});
        EXPECT_EQ(monitor.wait(20s), 1);
        EXPECT_EQ(monitor.out(), "");
        EXPECT_TRUE(linesInOrder(monitor.err(), {"[IEC104MasterDriver] started with config: " + c.path, c.reason,
                                                 "[IEC104] Failed to parse config",
                                                 "iec104-monitor: the driver rejected " + c.path}));
        EXPECT_EQ(monitor.err().find("thread exiting"), std::string::npos) << "nothing was started";
    }
}

// Names are put to host indices by the driver's own rules: if the monitor
// numbered one tag differently, every later name would show another tag's value.
TEST(Monitor, NamesMatchTheDriversHostIndicesAndQualityShowsAsLetters) {
    Outstation a({point("a_sp", 1, 10, 1, 0x30), point("a_float", 13, 20, 21.5, 0x81), point("a_scaled", 11, 30, 33)});
    Outstation b({point("b_float", 13, 10, -7.25), point("b_dp", 3, 11, 2)}, 2);
    std::string x = configXml({{1, "A", "127.0.0.1", a.port(), 1}, {2, "B", "127.0.0.1", b.port(), 2}}, {});
    // Tags written by hand: the rules are in the attributes.
    std::string tags = R"(
    <Tag Type="AI" masterId="1" IOA="99"/>
    <Tag Name="a_sp" Type="DI" masterId="1" IOA="10"/>
    <Tag Name="no_type" masterId="1" IOA="98"/>
    <Tag Name="b_float" Type="FI" masterId="2" IOA="10"/>
    <Tag Name="elsewhere" Type="FI" masterId="7" IOA="20"/>
    <Tag Name="no_id" Type="FI" IOA="20"/>
    <Tag Name="a_sp" Type="DI" masterId="1" IOA="97"/>
    <Tag Name="a_float" Type="FI" masterId="1" IOA="20"/>
    <Tag Name="a_float_again" Type="FI" masterId="1" IOA="20"/>
    <Tag Name="a_float" Type="FI" masterId="2" IOA="12"/>
    <Tag Name="a_unusable" Type="FI" masterId="1" IOA="-1"/>
    <Tag Name="b_dp" Type="DPI" masterId="2" IOA="11"/>
    <Tag Name="a_scaled" Type="lowercase-is-DI" masterId="1" IOA="30"/>
    <Tag Name="wrapped_id" Type="FI" masterId="4294967297" IOA="20"/>
  )";
    x.insert(x.find("</Tags>"), tags);
    TempFile config(x);

    Child monitor({monitorPath(), "--json", "--interval", "100", "--seconds", "1.5", config.path()});
    ASSERT_EQ(monitor.wait(20s), 0) << monitor.err();
    std::vector<JsonTag> all = parseJson(monitor.out());
    ASSERT_FALSE(all.empty()) << monitor.err();

    struct Expected {
        std::string station, name;
        double value;
        int quality;
        std::string flags;
    } expected[] = {
        {"A", "a_sp", 1, 0x30, R"("SB","BL")"},
        {"B", "b_float", -7.25, 0, ""},
        {"A", "a_float", 21.5, 0x81, R"("IV","OV")"},
        {"B", "a_float", 0, 0, ""},    // IOA 12: B has no such point, never updated
        {"B", "b_dp", 2, 0, ""},
        {"A", "a_scaled", 33, 0, ""},
    };
    std::vector<JsonTag> last;
    for (const auto& t : all)
        if (t.snapshot == all.back().snapshot) last.push_back(t);
    ASSERT_EQ(last.size(), std::size(expected));
    for (std::size_t i = 0; i < last.size(); ++i) {
        SCOPED_TRACE("host index " + std::to_string(i));
        EXPECT_EQ(last[i].index, i);
        EXPECT_EQ(last[i].station, expected[i].station);
        EXPECT_EQ(last[i].name, expected[i].name);
        EXPECT_DOUBLE_EQ(last[i].value, expected[i].value);
        EXPECT_EQ(last[i].quality, expected[i].quality);
        EXPECT_EQ(last[i].flags, expected[i].flags);
        const bool updated = expected[i].value != 0;
        EXPECT_EQ(last[i].timestamp != 0, updated);
    }
}

class MonitorStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(MonitorStopSignal, StopsAndDestroysTheDriverAndExitsZero) {
    Outstation station({point("level", 13, 100, 4.5)});
    TempFile config(configXml({{1, "Station", "127.0.0.1", station.port()}}, {{"level", "FI", 1, 100}}));
    Child monitor({monitorPath(), "--json", "--interval", "100", config.path()});
    // Signal only once the value is there: the driver is running and connected.
    ASSERT_TRUE(monitor.pumpUntil([&] { return monitor.out().find("\"value\":4.5") != std::string::npos; }, 10s))
        << monitor.out() << monitor.err();
    monitor.signal(GetParam());
    ASSERT_EQ(monitor.wait(15s), 0) << monitor.err();
    EXPECT_TRUE(linesInOrder(monitor.err(), stopLines({"Station"})));
    EXPECT_EQ(lines(monitor.err()).back(), STOP_LINES_TAIL.back());
}

INSTANTIATE_TEST_SUITE_P(Signals, MonitorStopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// On a terminal: one table redrawn in place and no line wider than the
// terminal (a wrapped line would break the way back up to the first row).
TEST(Monitor, TerminalRedrawsOneTableInPlace) {
    Outstation station({point("a_long_tag_name_that_does_not_fit_in_forty_columns", 13, 100, 4.5)});
    TempFile config(configXml({{1, "Station", "127.0.0.1", station.port()}},
                              {{"a_long_tag_name_that_does_not_fit_in_forty_columns", "FI", 1, 100}}));
    const int cols = 60;
    Child monitor({monitorPath(), "--interval", "200", "--seconds", "1.2", config.path()}, Child::Io::TerminalOut,
                  cols);
    ASSERT_EQ(monitor.wait(20s), 0) << monitor.err();
    const std::string& screen = monitor.out();

    // Frames after the first move the cursor back up and clear to the end.
    std::size_t redraws = 0;
    for (std::size_t at = screen.find("A\x1b[J"); at != std::string::npos; at = screen.find("A\x1b[J", at + 1))
        ++redraws;
    EXPECT_GE(redraws, 3u);
    EXPECT_NE(screen.find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(screen.rfind("\x1b[?25h"), std::string::npos) << "cursor shown again at the end";
    // Without the escapes, every row fits the terminal.
    const std::string plain = withoutEscapes(screen);
    bool valueShown = false;
    for (const auto& row : lines(plain)) {
        EXPECT_LT(row.size(), static_cast<std::size_t>(cols)) << row;
        // A name too long for its column is cut and marked, so the value still shows.
        std::istringstream cells(row);
        std::string index, station, name, type, ioa, value;
        cells >> index >> station >> name >> type >> ioa >> value;
        const bool cut = name.rfind("a_long_tag", 0) == 0 && name.size() >= 4 && name.substr(name.size() - 2) == "..";
        if (cut && station == "Station" && type == "FI" && ioa == "100" && value == "4.5") valueShown = true;
    }
    EXPECT_TRUE(valueShown) << plain;
    // The stop lines come after the last frame, on standard error.
    EXPECT_TRUE(linesInOrder(monitor.err(), stopLines({"Station"})));
}

// Two stations, one up with 40 tags and one whose port refuses, for the
// station lines, the layout and the filter.
struct TwoStations {
    TwoStations() : up(points()) {
        std::vector<TestTag> tags;
        for (unsigned i = 1; i <= 40; ++i) tags.push_back({name(i), "FI", 1, i});
        tags.push_back({"Down_x", "DI", 2, 1});
        tags.push_back({"Down_y", "AI", 2, 2});
        config = std::make_unique<TempFile>(
            configXml({{1, "A", "127.0.0.1", up.port()}, {2, "Down", "127.0.0.1", refusedPort()}}, tags));
    }
    static std::string name(unsigned i) { return std::string("A_t") + (i < 10 ? "0" : "") + std::to_string(i); }
    static std::vector<SimPoint> points() {
        std::vector<SimPoint> p;
        for (unsigned i = 1; i <= 40; ++i) p.push_back(point(name(i), 13, i, i));
        return p;
    }
    Outstation up;
    std::unique_ptr<TempFile> config;
};

// The last frame the terminal view drew, without escapes, one string per row.
std::vector<std::string> lastFrame(const std::string& screen) {
    const std::size_t start = screen.rfind("\x1b[J");
    if (start == std::string::npos) return {};
    std::size_t end = screen.find("\x1b[?25h", start);
    if (end == std::string::npos) end = screen.size();
    return lines(withoutEscapes(screen.substr(start, end - start)));
}

// The pane below the table shows log lines from a level up (WARN by
// default) and the monitor's own lines, not the console traces that some
// types print; --pane all shows every line as printed, and --log keeps every
// line whatever the pane shows.
TEST(Monitor, DriverOutputPaneShowsLogLinesByLevel) {
    // A normalized value with a time tag, sent spontaneously as it changes: the
    // driver prints a console trace for each.
    SimPoint changing = point("normalized", 34, 100, 0.25);
    changing.rate = 0.01;
    Outstation station({changing});
    TempFile config(configXml({{1, "Station", "127.0.0.1", station.port()}}, {{"normalized", "AIS", 1, 100}}));
    enum Shown { No, Yes, Either };
    const struct {
        const char* pane;  // nullptr: the default
        Shown own, debug, info, trace;
    } cases[] = {
        {nullptr, Yes, No, No, No},
        {"info", Yes, No, Yes, No},
        // Every line: the latest are the frames' DEBUG lines.
        {"all", Either, Yes, Either, Either},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pane ? c.pane : "default");
        TempFile log("");
        std::vector<std::string> argv = {monitorPath(), "--interval", "200", "--seconds", "1.2", "--log", log.path()};
        if (c.pane) argv.insert(argv.end(), {"--pane", c.pane});
        argv.push_back(config.path());
        Child monitor(argv, Child::Io::TerminalOut, 120, 30);
        ASSERT_EQ(monitor.wait(20s), 0) << monitor.err();
        const std::vector<std::string> frame = lastFrame(monitor.out());
        bool heading = false, own = false, debug = false, info = false, trace = false;
        for (const std::string& line : frame) {
            heading = heading || line.rfind("-- driver output", 0) == 0;
            own = own || line.rfind("iec104-monitor: plug-in ", 0) == 0;
            debug = debug || line.find("[DEBUG] [TID:") != std::string::npos;
            info = info || line.find("[INFO] [TID:") != std::string::npos;
            trace = trace || line.find("tagTagvalue") != std::string::npos;
        }
        EXPECT_TRUE(heading) << monitor.out();
        auto expect = [](Shown want, bool got, const char* what) {
            if (want != Either) {
                EXPECT_EQ(got, want == Yes) << what;
            }
        };
        expect(c.own, own, "the monitor's own line");
        expect(c.debug, debug, "DEBUG lines");
        expect(c.info, info, "INFO lines");
        expect(c.trace, trace, "the console trace");
        // The file has every line, the trace included.
        std::ifstream in(log.path());
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find("[DEBUG]"), std::string::npos);
        EXPECT_NE(all.find("tagTagvalue"), std::string::npos);
    }
}

struct WindowSize {
    int cols, rows;
};

class MonitorWindow : public ::testing::TestWithParam<WindowSize> {};

// One status line per station, the table laid out to the window, and the
// rows that do not fit counted, not silently dropped.
TEST_P(MonitorWindow, StationLinesAndRowsFitTheWindow) {
    const WindowSize size = GetParam();
    TwoStations stations;
    Child monitor({monitorPath(), "--interval", "200", "--seconds", "1.5", stations.config->path()},
                  Child::Io::TerminalOut, size.cols, size.rows);
    ASSERT_EQ(monitor.wait(20s), 0) << monitor.err();
    const std::vector<std::string> frame = lastFrame(monitor.out());
    ASSERT_FALSE(frame.empty()) << monitor.out();
    EXPECT_LE(frame.size(), static_cast<std::size_t>(size.rows - 1));

    bool upLine = false, downLine = false, hiddenLine = false;
    std::size_t header = frame.size(), rows = 0, hidden = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::string& line = frame[i];
        SCOPED_TRACE(line);
        EXPECT_LT(line.size(), static_cast<std::size_t>(size.cols)) << "wider than the window";
        if (line.rfind("A  ", 0) == 0) {
            upLine = true;
            EXPECT_NE(line.find("data transfer since "), std::string::npos);
            EXPECT_NE(line.find("lost 0"), std::string::npos);
        }
        if (line.rfind("Down  ", 0) == 0) {
            downLine = true;
            EXPECT_NE(line.find("connecting since "), std::string::npos);
            // The error's age first ("error just now: ..."), its text after it, which
            // a narrow window may cut.
            EXPECT_NE(line.find("  error "), std::string::npos);
            EXPECT_NE(line.find(": connect: Conn"), std::string::npos);
        }
        if (line.rfind("IDX", 0) == 0 || line.find(" IDX  ") != std::string::npos) header = i;
        if (i > header && std::isdigit(static_cast<unsigned char>(line.substr(line.find_first_not_of(' '))[0]))) {
            ++rows;
            std::istringstream cells(line);
            std::string index, station, name, type, ioa, value, quality;
            cells >> index >> station >> name >> type >> ioa >> value >> quality;
            // Each row's value is its own tag's: IOA n carries n.
            if (station == "A") {
                EXPECT_EQ(value, ioa);
                EXPECT_EQ(type, "FI");
                EXPECT_EQ(quality, "good");
            }
        }
        if (line.rfind("... ", 0) == 0 && line.find(" more tags") != std::string::npos) {
            hiddenLine = true;
            hidden = std::stoul(line.substr(4));
            EXPECT_NE(line.find("--filter PATTERN"), std::string::npos);
        }
    }
    EXPECT_TRUE(upLine);
    EXPECT_TRUE(downLine);
    ASSERT_LT(header, frame.size()) << "no table header";
    EXPECT_NE(frame[header].find("TYPE"), std::string::npos);
    EXPECT_NE(frame[header].find("QUALITY"), std::string::npos);
    EXPECT_NE(frame[header].find("AGE"), std::string::npos);
    if (size.cols >= 120) {
        EXPECT_NE(frame[header].find("UPDATED"), std::string::npos) << "a wide window shows the update time";
        EXPECT_FALSE(hiddenLine);
        EXPECT_EQ(rows, 42u);
    } else {
        EXPECT_TRUE(hiddenLine);
        EXPECT_EQ(rows + hidden, 42u) << "every tag is shown or counted";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MonitorWindow, ::testing::Values(WindowSize{80, 24}, WindowSize{200, 60}),
                         [](const auto& info) {
                             return std::to_string(info.param.cols) + "x" + std::to_string(info.param.rows);
                         });

// --json carries a record per station before the tags of each snapshot, and
// --filter narrows both to the stations and tags it names.
TEST(Monitor, JsonStationRecordsAndFilter) {
    TwoStations stations;
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> stationNames;
        std::size_t tags;
    } cases[] = {
        {{}, {"A", "Down"}, 42},
        {{"--filter", "Down"}, {"Down"}, 2},          // a station's name: all its tags
        {{"--filter=A_t0?"}, {"A"}, 9},               // a wildcard matches whole names
        {{"--filter", "t4"}, {"A"}, 1},               // any part of a name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "no filter" : c.extra.back());
        std::vector<std::string> argv = {monitorPath(), "--json", "--interval", "200", "--seconds", "1"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back(stations.config->path());
        Child monitor(argv);
        ASSERT_EQ(monitor.wait(20s), 0) << monitor.err();
        const std::vector<std::string> out = lines(monitor.out());
        ASSERT_FALSE(out.empty());
        const std::string lastSnapshot = field(out.back(), "snapshot");
        std::vector<std::string> names;
        std::size_t tags = 0;
        for (const std::string& l : out) {
            if (field(l, "snapshot") != lastSnapshot) continue;
            if (field(l, "kind") == "tag") {
                ++tags;
                EXPECT_NE(field(l, "type"), "<absent>");
                continue;
            }
            ASSERT_EQ(field(l, "kind"), "station") << l;
            EXPECT_EQ(tags, 0u) << "station records come first";
            names.push_back(field(l, "name"));
            if (names.back() == "A") {
                EXPECT_EQ(field(l, "state"), "data transfer");
                EXPECT_EQ(field(l, "connections_made"), "1");
                EXPECT_NE(field(l, "i_frames_received"), "0");
                EXPECT_EQ(field(l, "last_error"), "null");
            } else {
                EXPECT_EQ(field(l, "state"), "connecting");
                EXPECT_EQ(field(l, "last_error"), "connect: Connection refused");
                EXPECT_EQ(field(l, "connections_made"), "0");
            }
        }
        EXPECT_EQ(names, c.stationNames);
        EXPECT_EQ(tags, c.tags);
    }
}

// ---------------------------------------------------------------------------

// The README's first command, headless: the bundled simulator points reach
// the monitor through the bundled configuration.
TEST(Demo, HeadlessRunShowsTheBundledInterrogationValues) {
    std::vector<unsigned> ports = freeLoopbackPorts(2);
    const std::string portArg = std::to_string(ports[0]) + "," + std::to_string(ports[1]);
    Child demo({"/bin/bash", std::string(IEC104_SOURCE_DIR) + "/scripts/demo.sh", "--no-build", "--build-dir",
                buildDir(), "--ports", portArg, "--seconds", "3.5", "--json"});
    ASSERT_EQ(demo.wait(60s), 0) << demo.err();

    std::vector<JsonTag> all = parseJson(demo.out());
    std::map<std::string, JsonTag> last = lastSnapshot(all);
    ASSERT_EQ(last.size(), 12u) << demo.out() << demo.err();
    // Values that do not change: exactly what the points files give (the
    // normalized value within its resolution).
    struct Fixed {
        const char* name;
        double value;
        double tolerance;
    } fixed[] = {
        {"north_breaker", 1, 0},      {"north_isolator", 2, 0},     {"north_valve", 0.25, 1e-4},
        {"north_feeder_amps", 120, 0}, {"south_earth_switch", 1, 0},
    };
    for (const Fixed& f : fixed) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(last.count(f.name), 1u);
        EXPECT_NEAR(last[f.name].value, f.value, f.tolerance);
    }
    for (const auto& [name, tag] : last) {
        SCOPED_TRACE(name);
        EXPECT_NE(tag.timestamp, 0) << "every tag is answered by the interrogation";
        EXPECT_EQ(tag.quality, 0);
    }
    // The changing points: the value of north_power_mw (12.5 plus 0.5 per
    // second) moves between the first and the last snapshot.
    double first = NAN;
    for (const auto& t : all)
        if (t.name == "north_power_mw" && t.timestamp != 0 && std::isnan(first)) first = t.value;
    EXPECT_GE(first, 12.5);
    EXPECT_GT(last["north_power_mw"].value, first);

    EXPECT_TRUE(linesInOrder(demo.err(), stopLines({"North", "South"})));
    // The simulator was stopped with the demo.
    EXPECT_TRUE(portFree(ports[0]));
    EXPECT_TRUE(portFree(ports[1]));
    if (HasFailure()) std::cout << demo.err();
}

// Ctrl-C typed on the demo's terminal stops the driver while its outstations
// are still up (no connection is lost before the stop), then the simulator.
TEST(Demo, CtrlCOnTheTerminalStopsTheDriverThenTheSimulator) {
    std::vector<unsigned> ports = freeLoopbackPorts(2);
    const std::string portArg = std::to_string(ports[0]) + "," + std::to_string(ports[1]);
    Child demo({"/bin/bash", std::string(IEC104_SOURCE_DIR) + "/scripts/demo.sh", "--no-build", "--build-dir",
                buildDir(), "--ports", portArg},
               Child::Io::Terminal, 120);
    // Both outstations have answered: every row has an age.
    ASSERT_TRUE(demo.pumpUntil(
        [&] {
            std::size_t frame = demo.out().rfind("IDX  STATION");
            return frame != std::string::npos && demo.out().find("south_frequency_hz", frame) != std::string::npos &&
                   demo.out().find("never", frame) == std::string::npos;
        },
        60s))  // a liveness bound only: on two starved cores the demo's start alone took 10 s
        << demo.out();
    demo.type("\x03");
    ASSERT_EQ(demo.wait(30s), 0) << demo.out();
    // What follows the last frame (which ends by showing the cursor again).
    std::string text = withoutEscapes(demo.out().substr(demo.out().rfind("\x1b[?25h") + 6));
    // The terminal echoes the typed Ctrl-C as "^C" after it has sent SIGINT,
    // so the echo may land inside any line the demo writes meanwhile.
    for (auto at = text.find("^C"); at != std::string::npos; at = text.find("^C", at)) text.erase(at, 2);
    EXPECT_TRUE(linesInOrder(text, stopLines({"North", "South"})));
    EXPECT_EQ(text.find("Server closed connection"), std::string::npos) << text;
    EXPECT_TRUE(portFree(ports[0]));
    EXPECT_TRUE(portFree(ports[1]));
}

// README's command example, run beside the demo: the outstation serves both masters, so the
// command is confirmed and the demo's North link stays up throughout.
TEST(Demo, CommandExampleBesideTheDemoLeavesTheDemosLinkUp) {
    std::vector<unsigned> ports = freeLoopbackPorts(2);
    const std::string portArg = std::to_string(ports[0]) + "," + std::to_string(ports[1]);
    Child demo({"/bin/bash", std::string(IEC104_SOURCE_DIR) + "/scripts/demo.sh", "--no-build", "--build-dir",
                buildDir(), "--ports", portArg, "--seconds", "12", "--json"});
    std::ifstream in(std::string(IEC104_SOURCE_DIR) + "/examples/demo/commands-config.xml");
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "<Port>2404</Port>";
    ASSERT_NE(xml.find(from), std::string::npos);
    xml.replace(xml.find(from), from.size(), "<Port>" + std::to_string(ports[0]) + "</Port>");
    TempFile config(xml);
    // The monitor waits for data transfer itself; the demo's driver may connect before or after it.
    Child command({monitorPath(), "--command", "north_breaker_cmd=0", config.path()});
    EXPECT_EQ(command.wait(60s), 0) << command.out() << command.err();
    EXPECT_TRUE(linesInOrder(command.out(), {"iec104-monitor: north_breaker_cmd=0: queued",
                                             "iec104-monitor: north_breaker_cmd=0: terminated (cause 10)"}))
        << command.out();
    ASSERT_EQ(demo.wait(60s), 0) << demo.err();
    EXPECT_EQ(demo.err().find("Server closed connection"), std::string::npos) << demo.err();
    std::map<std::string, JsonTag> last = lastSnapshot(parseJson(demo.out()));
    ASSERT_EQ(last.count("north_breaker"), 1u);
    EXPECT_EQ(last["north_breaker"].value, 0) << "the command's return information reached the demo too";
    for (const auto& [name, tag] : last) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tag.quality, 0);
    }
}

// A station with a redundant path: its line names each path's role.
TEST(Monitor, StationLineShowsEachPathsRole) {
    SimServer sim;
    StationConfig c;
    c.points = {point("flow", 13, 100, 1.5)};
    c.redundant = {ListenPath{}};
    std::string error;
    const int st = sim.addStation(c, &error);
    ASSERT_GE(st, 0) << error;
    ASSERT_TRUE(sim.start());
    TempFile config(configXml({{1, "RTU", "127.0.0.1", sim.port(st, 0), 1, 0,
                                "<Redundant IpAddress=\"127.0.0.1\" Port=\"" + std::to_string(sim.port(st, 1)) + "\"/>"}},
                              {{"flow", "FI", 1, 100}}));
    Child monitor({monitorPath(), "--plain", "--interval", "100", config.path()});
    ASSERT_TRUE(monitor.pumpUntil(
        [&] {
            const std::string& o = monitor.out();
            return o.find("paths 1 active, 2 standby") != std::string::npos ||
                   o.find("paths 1 standby, 2 active") != std::string::npos;
        },
        20s))
        << monitor.out();
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(30s), 0);
    // The JSON station object carries them too.
    Child json({monitorPath(), "--json", "--interval", "100", config.path()});
    ASSERT_TRUE(json.pumpUntil(
        [&] {
            return json.out().find("\"paths\":[{\"path\":1,\"address\":\"127.0.0.1\"") != std::string::npos &&
                   json.out().find("\"role\":\"active\"") != std::string::npos &&
                   json.out().find("\"role\":\"standby\"") != std::string::npos;
        },
        20s))
        << json.out();
    json.signal(SIGTERM);
    EXPECT_EQ(json.wait(30s), 0);
}

// A hot-standby pair of hosts on one outstation: the standby monitor keeps its connection up but
// stopped; when the active one dies, the test (as the pair's arbiter) sends SIGUSR1 and the
// standby takes over with every value, including the change buffered while neither was active.
TEST(Monitor, HotStandbyPairTakesOverWhenTheActiveHostDies) {
    Outstation rtu({point("flow", 13, 100, 1.5), point("sp", 1, 1001, 1)});
    TempFile config(
        configXml({{1, "RTU", "127.0.0.1", rtu.port(), 1, 0}}, {{"flow", "FI", 1, 100}, {"sp", "DI", 1, 1001}}));
    Child active({monitorPath(), "--json", "--interval", "100", config.path()});
    Child standby({monitorPath(), "--standby", "--json", "--interval", "100", config.path()});
    auto stats = [&] { return rtu.sim.stats(rtu.station); };
    ASSERT_TRUE(SimServer::waitUntil([&] { return stats().connectionsOpen == 2 && stats().startedNow == 1; }, 20s));
    ASSERT_TRUE(active.pumpUntil([&] { return lastSnapshot(parseJson(active.out()))["flow"].value == 1.5; }, 20s))
        << active.out();

    active.signal(SIGKILL);
    active.wait(10s);
    ASSERT_TRUE(SimServer::waitUntil([&] { return stats().connectionsOpen == 1; }, 20s));
    ASSERT_TRUE(rtu.sim.setPoint(rtu.station, 100, 2.5));
    EXPECT_EQ(rtu.sim.pathStats(rtu.station, 0).startDts, 1u) << "the standby host never sent STARTDT";
    EXPECT_EQ(stats().startedNow, 0u);

    standby.signal(SIGUSR1);
    ASSERT_TRUE(standby.pumpUntil(
        [&] {
            auto last = lastSnapshot(parseJson(standby.out()));
            return last["flow"].value == 2.5 && last["flow"].quality == 0 && last["sp"].value == 1 &&
                   last["sp"].quality == 0;
        },
        20s))
        << standby.out();
    EXPECT_EQ(rtu.sim.pathStats(rtu.station, 0).startDts, 2u);
    EXPECT_EQ(stats().mostStartedAtOnce, 1u);
    EXPECT_EQ(stats().eventsDropped, 0u);
    standby.signal(SIGTERM);
    EXPECT_EQ(standby.wait(30s), 0) << standby.err();
    EXPECT_TRUE(linesInOrder(standby.err(), {"iec104-monitor: starting in standby: SIGUSR1 makes the driver active",
                                             "iec104-monitor: active (SIGUSR1)"}))
        << standby.err();
}

}  // namespace

// --command: the monitor waits for data transfer, sends through writeTag,
// shows the command's life and says by its exit status whether it succeeded.
TEST(Monitor, CommandIsSentFollowedAndJudged) {
    Outstation rtu({point("sp", 1, 1001, 0)});
    const std::string file =
        "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
        "<MaxMasters>1</MaxMasters></GlobalOptions><Masters><MasterConnection masterId=\"1\" name=\"RTU\">"
        "<Network><IpAddress>127.0.0.1</IpAddress><Port>" +
        std::to_string(rtu.port()) +
        "</Port></Network><Protocol><SlaveAddress>1</SlaveAddress><GiInterval>255</GiInterval>"
        "<WindowParameters><K>12</K><W>8</W></WindowParameters>"
        "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol></MasterConnection></Masters>"
        "<Tags><Tag Name=\"status\" Type=\"DI\" masterId=\"1\" IOA=\"1001\"/>"
        "<Tag Name=\"breaker\" Type=\"DO_S\" masterId=\"1\" IOA=\"9001\" Command=\"C_SC_NA_1\" CommandIOA=\"1001\" "
        "CommandTimeout=\"2\"/></Tags></Options>";
    TempFile config(file);
    struct Case {
        const char* name;
        CommandReply reply;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        // Every step once, in order, however fast the outstation answers (select before operate: DO_S).
        {"confirmed and terminated", CommandReply::Execute, {"--command", "breaker=1"}, 0,
         {"iec104-monitor: breaker=1: queued", "iec104-monitor: breaker=1: selected (cause 7)",
          "iec104-monitor: breaker=1: confirmed (cause 7)", "iec104-monitor: breaker=1: terminated (cause 10)"}},
        {"refused", CommandReply::Refuse, {"--command=breaker=0"}, 1,
         {"iec104-monitor: breaker=0: queued", "iec104-monitor: breaker=0: refused (cause 7, negative)"}},
        {"unanswered", CommandReply::Silent, {"--command", "breaker=0"}, 1,
         {"iec104-monitor: breaker=0: queued", "iec104-monitor: breaker=0: timed out"}},
        {"not a valid value", CommandReply::Execute, {"--command", "breaker=2"}, 1,
         {"iec104-monitor: breaker=2: refused by the driver, not sent"}},
        {"not a command tag", CommandReply::Execute, {"--command", "status=1"}, 1,
         {"iec104-monitor: status=1: status is not a command tag"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandBehaviour b;
        b.reply = c.reply;
        rtu.sim.setCommandBehaviour(rtu.station, b);
        std::vector<std::string> argv = {monitorPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(config.path());
        Child monitor(argv);
        EXPECT_EQ(monitor.wait(30s), c.status) << monitor.out() << monitor.err();
        std::vector<std::string> shown;
        for (const std::string& l : lines(monitor.out()))
            if (l.rfind("iec104-monitor: breaker", 0) == 0 || l.rfind("iec104-monitor: status", 0) == 0)
                shown.push_back(l);
        EXPECT_EQ(shown, c.lines) << monitor.out();
    }
    // A command line it cannot use: status 2.
    Child bad({monitorPath(), "--command", "breaker=on", config.path()});
    EXPECT_EQ(bad.wait(10s), 2);
    EXPECT_NE(bad.err().find("--command needs a number after '=', not 'on'"), std::string::npos) << bad.err();
}

// --events: every change of a point reaches the output, with its own time
// tag, also four changes within 60 ms that no snapshot could show; as JSON
// and as lines.
TEST(Monitor, EventsShowEveryChangeOfABurstWithItsTimeTag) {
    setenv("TZ", "UTC", 1);  // the outstation's time tags are UTC: the monitor reads them so
    tzset();
    Outstation rtu({point("breaker", 30, 5, 0)});
    TempFile config(configXml({{1, "RTU", "127.0.0.1", rtu.port(), 1, 255}}, {{"breaker", "DIS", 1, 5}}));
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "lines");
        std::vector<std::string> argv = {monitorPath(), "--events", "--seconds", "30", config.path()};
        if (json) argv.insert(argv.begin() + 1, "--json");
        Child monitor(argv);
        const std::string started = json ? "\"link\":\"data transfer started\"" : "RTU  data transfer started";
        ASSERT_TRUE(monitor.pumpUntil([&] { return monitor.out().find(started) != std::string::npos; }, 15s))
            << monitor.out() << monitor.err();
        BurstConfig b;
        b.ioa = 5;
        b.changes = 4;
        b.ratePerSecond = 50;  // trip, reclose, trip, reclose: 20 ms apart
        b.perAsdu = 2;
        EventBurst burst(rtu.sim, b, false);
        std::atomic<bool> stop{false};
        ASSERT_TRUE(burst.runOnce(stop));
        const auto spontaneous = [&] {
            std::vector<std::string> found;
            for (const std::string& l : lines(monitor.out()))
                if (l.find(json ? "\"cot\":3" : "spontaneous") != std::string::npos) found.push_back(l);
            return found;
        };
        ASSERT_TRUE(monitor.pumpUntil([&] { return spontaneous().size() == 4; }, 15s)) << monitor.out();
        monitor.signal(SIGINT);
        ASSERT_EQ(monitor.wait(15s), 0) << monitor.err();
        const std::vector<std::string> got = spontaneous();
        ASSERT_EQ(got.size(), 4u) << monitor.out();
        for (std::size_t i = 0; i < got.size(); ++i) {
            const EventBurst::Change& c = burst.sent()[i];
            SCOPED_TRACE(got[i]);
            if (json) {
                EXPECT_NE(got[i].find("{\"kind\":\"value\""), std::string::npos);
                EXPECT_NE(got[i].find("\"station\":\"RTU\""), std::string::npos);
                EXPECT_NE(got[i].find("\"tag\":\"breaker\""), std::string::npos);
                EXPECT_NE(got[i].find("\"ioa\":5,\"type\":30,\"cot\":3,\"value\":" + std::to_string(int(c.value)) +
                                      ",\"quality\":0,\"time\":" + std::to_string(c.timeTagMs) +
                                      ",\"time_invalid\":false"),
                          std::string::npos);
            } else {
                const std::time_t seconds = static_cast<std::time_t>(c.timeTagMs / 1000);
                std::tm utc{};
                gmtime_r(&seconds, &utc);
                char when[40];
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
                char ms[8];
                std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(c.timeTagMs % 1000));
                EXPECT_EQ(got[i].rfind(std::string(when) + ms + " t  RTU  breaker (IOA 5)  " +
                                           std::to_string(int(c.value)) + "  -  spontaneous  #",
                                       0),
                          0u);
            }
        }
    }
}

// On a terminal, the key e shows the latest events in place of the driver's
// output, and shows the output again.
TEST(Monitor, KeyEShowsAndHidesTheEventPane) {
    Outstation rtu({point("level", 13, 100, 4.5)});
    TempFile config(configXml({{1, "RTU", "127.0.0.1", rtu.port(), 1, 255}}, {{"level", "FI", 1, 100}}));
    Child monitor({monitorPath(), "--interval", "100", "--seconds", "30", config.path()}, Child::Io::Terminal, 120, 30);
    const auto screen = [&] { return withoutEscapes(monitor.out()); };
    ASSERT_TRUE(monitor.pumpUntil([&] { return screen().find("e events  Ctrl-C stops") != std::string::npos; }, 15s))
        << screen();
    ASSERT_TRUE(monitor.pumpUntil([&] { return screen().find("4.5") != std::string::npos; }, 15s)) << screen();
    monitor.type("e");
    const std::string heading = "-- events (latest; e: driver output) --";
    ASSERT_TRUE(monitor.pumpUntil([&] { return screen().find(heading) != std::string::npos; }, 15s)) << screen();
    ASSERT_TRUE(monitor.pumpUntil(
        [&] {
            const std::string s = screen();
            const std::size_t at = s.rfind(heading);
            return at != std::string::npos && s.find("RTU  data transfer started", at) != std::string::npos &&
                   s.find("RTU  level (IOA 100)  4.5  -  interrogated", at) != std::string::npos;
        },
        15s))
        << screen();
    const std::size_t shownAt = monitor.out().size();
    monitor.type("e");
    ASSERT_TRUE(monitor.pumpUntil(
        [&] { return withoutEscapes(monitor.out().substr(shownAt)).find("-- driver output (") != std::string::npos; },
        15s))
        << screen();
    monitor.signal(SIGINT);
    EXPECT_EQ(monitor.wait(15s), 0);
}
