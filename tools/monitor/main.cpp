// iec104-monitor: a small host for IDDriver plug-ins that shows the driver's
// tags live. It loads the plug-in with dlopen, starts it with a configuration
// file, reads every tag through IDDriver::readTag about once a second and
// stops and destroys the driver on SIGINT, SIGTERM, SIGHUP or after --seconds.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ConfigTagList.h"
#include "DriverOutput.h"
#include "FdWrite.h"
#include "MonitorOptions.h"
#include "PluginLoader.h"
#include "SnapshotFormat.h"
#include "TagReading.h"
#include "TerminalView.h"
#include "iec104/Version.h"

namespace {

// The driver serves host indices below this bound only.
constexpr std::size_t HOST_INDEX_LIMIT = 10000;
constexpr std::size_t TAIL_LINES = 10;

using SteadyClock = std::chrono::steady_clock;

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits up to `timeout` for one of `signals`; true when one arrived.
bool waitForSignal(const sigset_t& signals, SteadyClock::duration timeout) {
    if (timeout < SteadyClock::duration::zero()) timeout = SteadyClock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    for (;;) {
        int s = sigtimedwait(&signals, nullptr, &ts);
        if (s > 0) return true;
        if (errno != EINTR) return false;  // EAGAIN: the time is up
    }
}

class Monitor {
public:
    Monitor(const MonitorOptions& options, IDDriver& driver, const std::vector<MonitoredTag>& tags,
            DriverOutput& output)
        : options_(options), driver_(driver), output_(output), view_(output.outFd()) {
        readings_.resize(tags.size());
        for (std::size_t i = 0; i < tags.size(); ++i) readings_[i].tag = &tags[i];
        terminal_ = !options.json && !options.plain && isatty(output.outFd()) == 1;
    }

    bool terminal() const { return terminal_; }

    // Runs until a stop signal or the end of --seconds. Returns with the
    // terminal view closed and the driver's lines forwarded again.
    void run(const sigset_t& stopSignals) {
        const auto start = SteadyClock::now();
        const bool timed = options_.seconds >= 0.0;
        const auto deadline =
            start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(options_.seconds));
        const auto interval = std::chrono::milliseconds(options_.intervalMs);
        auto next = start + interval;
        if (terminal_ && !snapshot()) return finish();
        for (;;) {
            auto wakeAt = timed && deadline < next ? deadline : next;
            if (waitForSignal(stopSignals, wakeAt - SteadyClock::now())) break;
            auto now = SteadyClock::now();
            if (timed && now >= deadline) {
                snapshot();  // the state at the end, also when it is not a full interval after the last
                break;
            }
            if (now >= next) {
                if (!snapshot()) break;  // nobody reads our output any more
                while (next <= now) next += interval;
            }
        }
        finish();
    }

private:
    bool snapshot() {
        ++snapshots_;
        for (TagReading& r : readings_) r.ok = driver_.readTag(static_cast<int>(r.tag->index), &r.data) == 0;
        const int64_t now = wallClockMs();
        if (options_.json) return writeJson(now);
        if (terminal_) return drawTerminal(now);
        return writePlain(now);
    }

    bool writeJson(int64_t now) {
        const std::string nowText = SnapshotFormat::isoLocalTime(now);
        std::string out;
        for (const TagReading& r : readings_) {
            out += SnapshotFormat::json(r, snapshots_, now, nowText);
            out += '\n';
        }
        return writeAll(output_.outFd(), out);
    }

    std::string headline(int64_t now) {
        return "driver " + driver_.status() + "  " + std::to_string(readings_.size()) + " tags  " +
               SnapshotFormat::localTime(now) + " " + SnapshotFormat::zoneName(now);
    }

    bool writePlain(int64_t now) {
        std::string out = "== snapshot " + std::to_string(snapshots_) + "  " + headline(now) + " ==\n";
        for (const std::string& line : SnapshotFormat::table(readings_, now)) out += line + '\n';
        out += '\n';
        return writeAll(output_.outFd(), out);
    }

    bool drawTerminal(int64_t now) {
        int rows = 0, cols = 0;
        view_.size(rows, cols);
        std::vector<std::string> table = SnapshotFormat::table(readings_, now);
        // Room for the frame: two title lines, the table, a separator and the
        // driver's latest lines, in this order of priority.
        const std::size_t room = rows > 3 ? static_cast<std::size_t>(rows - 3) : 1;
        std::size_t tableLines = table.size();
        std::size_t tail = 0;
        if (room > tableLines + 1) tail = std::min(TAIL_LINES, room - tableLines - 1);
        std::size_t hidden = 0;
        if (tableLines > room) {
            hidden = tableLines - (room > 1 ? room - 1 : 1);
            tableLines -= hidden;
        }

        std::vector<std::string> frame;
        frame.reserve(rows > 0 ? static_cast<std::size_t>(rows) : 24);
        frame.push_back("iec104-monitor  " + options_.configPath + "  " + headline(now));
        frame.push_back("IV invalid  NT not topical  SB substituted  BL blocked  OV overflow   Ctrl-C stops");
        frame.insert(frame.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(tableLines));
        if (hidden > 0)
            frame.push_back("... " + std::to_string(hidden) +
                            " more tags: enlarge the window, or use --plain or --json for all");
        if (tail > 0) {
            frame.push_back("-- driver output" +
                            (options_.logPath.empty() ? std::string(" (latest lines)")
                                                      : " (latest lines, all in " + options_.logPath + ")") +
                            " --");
            for (std::string& line : output_.tail(tail)) frame.push_back(std::move(line));
        }
        return view_.show(frame);
    }

    void finish() {
        view_.finish();
        output_.forward(false);
    }

    const MonitorOptions& options_;
    IDDriver& driver_;
    DriverOutput& output_;
    TerminalView view_;
    std::vector<TagReading> readings_;
    unsigned long snapshots_ = 0;
    bool terminal_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    MonitorOptions options;
    std::string error;
    if (!options.parse(argc, argv, error)) {
        std::fprintf(stderr, "iec104-monitor: %s\nTry 'iec104-monitor --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(MonitorOptions::usage(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("iec104-monitor %s\n", IEC104_VERSION);
        return 0;
    }

    // Stop signals are blocked in every thread (the driver's threads inherit
    // the mask) and taken one at a time by the main loop, so the driver is
    // always stopped from the main thread and never from a signal handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader that goes away (| head) ends the monitor through a failed write.
    signal(SIGPIPE, SIG_IGN);

    PluginLoader plugin;
    if (!plugin.load(options.pluginPath, error)) {
        std::fprintf(stderr, "iec104-monitor: %s\n", error.c_str());
        return 3;
    }

    ConfigTagList config;
    std::string namesError;
    bool namesRead = config.load(options.configPath, namesError);
    std::vector<MonitoredTag> tags = config.tags();

    const bool terminal = !options.json && !options.plain && isatty(1) == 1;
    DriverOutput output;
    if (!output.begin(terminal ? DriverOutput::Mode::Keep : DriverOutput::Mode::Forward, options.logPath, error)) {
        std::fprintf(stderr, "iec104-monitor: %s\n", error.c_str());
        return 2;
    }

    output.note("plug-in " + plugin.loadedPath());

    IDDriver* driver = plugin.create();
    if (driver == nullptr) {
        output.forward(true);
        output.note(plugin.loadedPath() + ": create() returned no driver");
        output.end();
        return 3;
    }
    if (!driver->start(options.configPath)) {
        plugin.destroy(driver);
        output.forward(true);
        output.note("the driver rejected " + options.configPath);
        output.end();
        return 1;
    }
    if (!namesRead) output.note("cannot list the tags (" + namesError + "); showing none");
    if (tags.size() > HOST_INDEX_LIMIT) {
        output.note(std::to_string(tags.size() - HOST_INDEX_LIMIT) + " tags beyond host index " +
                    std::to_string(HOST_INDEX_LIMIT - 1) + " are not served to hosts and not shown");
        tags.resize(HOST_INDEX_LIMIT);
    }

    {
        Monitor monitor(options, *driver, tags, output);
        monitor.run(stopSignals);
    }
    output.note("stopping the driver");
    plugin.destroy(driver);
    output.end();
    return 0;
}
