// iec104-monitor: a small host for IDDriver plug-ins that shows the driver's
// stations and tags live. It loads the plug-in with dlopen, starts it with a
// configuration file, takes the tag directory and each station's link status
// from the plug-in's iec104_* functions, reads every tag through
// IDDriver::readTag about once a second and stops and destroys the driver on
// SIGINT, SIGTERM, SIGHUP or after --seconds. It never reads the
// configuration itself: names and numbers are the driver's own.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "DriverOutput.h"
#include "EventPane.h"
#include "EventWatch.h"
#include "FdWrite.h"
#include "MonitorOptions.h"
#include "PluginLoader.h"
#include "SnapshotFormat.h"
#include "StandbyKeys.h"
#include "TagFilter.h"
#include "TagReading.h"
#include "TerminalView.h"
#include "WebFeed.h"
#include "WebServer.h"
#include "iec104/Version.h"

namespace {

constexpr std::size_t TAIL_LINES = 10;

using SteadyClock = std::chrono::steady_clock;

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits up to `timeout` for one of the signals of `signalFd` (a signalfd) or, when keyFd is not
// -1, for a key; returns the signal's number, or 0 (the time is up, or *keyReady is set).
int waitForSignal(int signalFd, int keyFd, SteadyClock::duration timeout, bool* keyReady) {
    if (timeout < SteadyClock::duration::zero()) timeout = SteadyClock::duration::zero();
    // Rounded up, so the deadline has passed on waking.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {keyFd, POLLIN, 0}};
    *keyReady = false;
    for (;;) {
        const int n = poll(fds, keyFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                return static_cast<int>(info.ssi_signo);
        }
        if (keyFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) *keyReady = true;
        return 0;
    }
}

// The driver's tag directory: every host index it serves, as it names them.
std::vector<MonitoredTag> tagDirectory(const PluginLoader& plugin) {
    std::vector<MonitoredTag> tags;
    const int count = plugin.tagCount();
    tags.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        IEC104TagInfo info{};
        info.size = sizeof info;
        if (plugin.tagInfo(i, &info) != 0) continue;
        MonitoredTag tag;
        tag.index = static_cast<std::size_t>(i);
        tag.name = info.name;
        tag.station = info.connection;
        tag.ioa = info.ioa;
        tag.type = info.type;
        tag.command = info.is_command != 0;
        tags.push_back(std::move(tag));
    }
    return tags;
}

// Names for the records of the event stream, from the driver's own directory.
EventNames eventNames(const PluginLoader& plugin, const std::vector<MonitoredTag>& tags) {
    EventNames names;
    for (const MonitoredTag& t : tags) {
        if (names.tags.size() <= t.index) names.tags.resize(t.index + 1);
        names.tags[t.index] = t.name;
    }
    const int count = plugin.connectionCount();
    for (int i = 0; i < count; ++i) {
        IEC104ConnectionStatus s{};
        s.size = sizeof s;
        names.stations.push_back(plugin.connectionStatus(i, &s) == 0 ? s.name : "");
    }
    return names;
}

// Waits up to `wait` for a stop signal (true); the arbiter's SIGUSR1 and SIGUSR2 switch hot
// standby meanwhile.
bool waitForStop(int signalFd, SteadyClock::duration wait, const PluginLoader& plugin, DriverOutput& output) {
    bool keyReady = false;
    const int signal = waitForSignal(signalFd, -1, wait, &keyReady);
    if ((signal == SIGUSR1 || signal == SIGUSR2) && plugin.setStandby != nullptr) {
        plugin.setStandby(signal == SIGUSR2 ? 1 : 0);
        output.note(signal == SIGUSR2 ? "standby (SIGUSR2)" : "active (SIGUSR1)");
        return false;
    }
    return signal != 0;
}

// --events: the lines until a stop signal or the end of --seconds.
int watchEvents(const MonitorOptions& options, EventWatch& events, const PluginLoader& plugin,
                const std::vector<MonitoredTag>& tags, int signalFd, DriverOutput& output) {
    const EventNames names = eventNames(plugin, tags);
    const bool timed = options.seconds >= 0.0;
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(timed ? options.seconds : 0.0));
    if (!options.json) output.note("events: t = the object's time tag, r = when it was received (no valid time tag)");
    auto stopped = [&](SteadyClock::duration wait) { return waitForStop(signalFd, wait, plugin, output); };
    events.run(names, options.json, output.outFd(), [&](std::chrono::milliseconds wait) {
        if (!timed) return stopped(wait);
        const auto left = deadline - SteadyClock::now();
        return stopped(std::min<SteadyClock::duration>(wait, left)) || SteadyClock::now() >= deadline;
    });
    return 0;
}

class Monitor {
public:
    Monitor(const MonitorOptions& options, IDDriver& driver, const PluginLoader& plugin,
            const std::vector<MonitoredTag>& tags, std::size_t tagsInDriver, DriverOutput& output,
            EventPane* events = nullptr, EventNames names = {})
        : events_(events && events->available() ? events : nullptr),
          names_(std::move(names)),
          options_(options),
          driver_(driver),
          plugin_(plugin),
          output_(output),
          view_(output.outFd()),
          filter_(options.filter),
          tagsInDriver_(tagsInDriver) {
        readings_.resize(tags.size());
        for (std::size_t i = 0; i < tags.size(); ++i) readings_[i].tag = &tags[i];
        for (const MonitoredTag& t : tags) stationsWithTags_.insert(t.station);
        terminal_ = !options.json && !options.plain && isatty(output.outFd()) == 1;
    }

    bool terminal() const { return terminal_; }

    // Runs until a stop signal or the end of --seconds. Returns with the
    // terminal view closed and the driver's lines forwarded again.
    void run(int signalFd) {
        const auto start = SteadyClock::now();
        const bool timed = options_.seconds >= 0.0;
        const auto deadline =
            start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(options_.seconds));
        const auto interval = std::chrono::milliseconds(options_.intervalMs);
        auto next = start + interval;
        if (terminal_ && !snapshot()) return finish();
        StandbyKeys keys(terminal_ && (plugin_.setStandby != nullptr || events_ != nullptr));
        for (;;) {
            auto wakeAt = timed && deadline < next ? deadline : next;
            bool keyReady = false;
            const int signal = waitForSignal(signalFd, keys.fd(), wakeAt - SteadyClock::now(), &keyReady);
            if (signal == SIGUSR1 || signal == SIGUSR2) {
                switchStandby(signal == SIGUSR2, signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
            } else if (signal != 0) {
                break;
            }
            if (keyReady) {
                const char key = keys.read();
                if (key == 'a' || key == 's') switchStandby(key == 's', key == 'a' ? "key a" : "key s");
                if ((key == 'e' || key == 'E') && events_) {
                    // The event pane in place of the driver output, or back: drawn again at once.
                    showEvents_ = !showEvents_;
                    --snapshots_;
                    if (!snapshot()) break;
                }
            }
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
    // The host's side of a hot-standby pair: an arbiter's signal or the engineer's key.
    void switchStandby(bool standby, const char* why) {
        if (plugin_.setStandby == nullptr) {
            output_.note(std::string(why) + ": this plug-in has no hot standby");
            return;
        }
        if (plugin_.standby != nullptr && plugin_.standby() == (standby ? 1 : 0)) return;
        plugin_.setStandby(standby ? 1 : 0);
        output_.note(std::string(standby ? "standby" : "active") + " (" + why + ")");
        if (terminal_) snapshot();
    }
    bool inStandby() const { return plugin_.standby != nullptr && plugin_.standby() == 1; }

    bool snapshot() {
        ++snapshots_;
        for (TagReading& r : readings_) r.ok = driver_.readTag(static_cast<int>(r.tag->index), &r.data) == 0;
        readStations();
        const int64_t now = wallClockMs();
        if (options_.json) return writeJson(now);
        if (terminal_) return drawTerminal(now);
        return writePlain(now);
    }

    // The stations of the running configuration that the filter lets through:
    // those whose name matches, and those of the tags shown.
    void readStations() {
        stations_.clear();
        paths_.clear();
        pathsJson_.clear();
        const int count = plugin_.connectionCount();
        for (int i = 0; i < count; ++i) {
            IEC104ConnectionStatus s{};
            s.size = sizeof s;
            if (plugin_.connectionStatus(i, &s) != 0) continue;
            if (filter_.active() && !filter_.matches(s.name) && !hasShownTags(s.name)) continue;
            stations_.push_back(s);
            paths_.push_back(readPaths(i));
            pathsJson_.push_back(SnapshotFormat::pathsJson(lastPaths_));
        }
    }

    // The paths of a connection with redundant ones, as its station line shows them ("" otherwise).
    std::string readPaths(int connection) {
        lastPaths_.clear();
        if (plugin_.pathCount == nullptr || plugin_.pathStatus == nullptr) return "";
        const int n = plugin_.pathCount(connection);
        if (n < 2) return "";
        std::vector<IEC104PathStatus> paths;
        for (int p = 0; p < n; ++p) {
            IEC104PathStatus s{};
            s.size = sizeof s;
            if (plugin_.pathStatus(connection, p, &s) == 0) paths.push_back(s);
        }
        lastPaths_ = paths;
        return SnapshotFormat::pathsText(paths);
    }

    bool hasShownTags(const char* station) const { return stationsWithTags_.count(station) != 0; }

    std::vector<std::string> stationLines(int64_t now) const {
        std::size_t nameWidth = 0;
        for (const auto& s : stations_) nameWidth = std::max(nameWidth, std::strlen(s.name));
        std::vector<std::string> lines;
        lines.reserve(stations_.size());
        for (std::size_t i = 0; i < stations_.size(); ++i)
            lines.push_back(SnapshotFormat::stationLine(stations_[i], now, nameWidth, paths_[i]));
        return lines;
    }

    bool writeJson(int64_t now) {
        const std::string nowText = SnapshotFormat::isoLocalTime(now);
        std::string out;
        for (std::size_t i = 0; i < stations_.size(); ++i) {
            std::string station = SnapshotFormat::stationJson(stations_[i], snapshots_, nowText);
            // The paths go in before the object's closing brace.
            if (!pathsJson_[i].empty()) station.insert(station.size() - 1, pathsJson_[i]);
            out += station;
            out += '\n';
        }
        for (const TagReading& r : readings_) {
            out += SnapshotFormat::json(r, snapshots_, now, nowText);
            out += '\n';
        }
        return writeAll(output_.outFd(), out);
    }

    std::string headline(int64_t now) {
        std::string tags = std::to_string(readings_.size());
        if (filter_.active()) tags += " of " + std::to_string(tagsInDriver_);
        return "driver " + driver_.status() + (inStandby() ? " (standby)" : "") + "  " + tags + " tags  " +
               SnapshotFormat::localTime(now) + " " +
               SnapshotFormat::zoneName(now);
    }

    bool writePlain(int64_t now) {
        std::string out = "== snapshot " + std::to_string(snapshots_) + "  " + headline(now) + " ==\n";
        for (const std::string& line : stationLines(now)) out += line + '\n';
        for (const std::string& line : SnapshotFormat::table(readings_, now)) out += line + '\n';
        out += '\n';
        return writeAll(output_.outFd(), out);
    }

    bool drawTerminal(int64_t now) {
        int rows = 0, cols = 0;
        view_.size(rows, cols);
        // The view keeps one row for the cursor and one column free.
        const std::size_t height = rows > 2 ? static_cast<std::size_t>(rows - 1) : 1;
        const std::size_t width = cols > 2 ? static_cast<std::size_t>(cols - 1) : 1;

        std::vector<std::string> frame;
        frame.reserve(height);
        frame.push_back("iec104-monitor  " + options_.configPath + "  " + headline(now));
        frame.push_back(std::string("IV invalid  NT not topical  SB substituted  BL blocked  OV overflow   ") +
                        (events_ ? "e events  " : "") + "Ctrl-C stops" +
                        (options_.standby || inStandby() ? "  a active  s standby" : ""));

        // Stations first, at most a third of the screen: a station that is
        // down is what a commissioning engineer looks for.
        std::vector<std::string> stations = stationLines(now);
        const std::size_t stationRoom = std::max<std::size_t>(1, height / 3);
        if (stations.size() > stationRoom) {
            const std::size_t more = stations.size() - (stationRoom - 1);
            stations.resize(stationRoom - 1);
            stations.push_back("... " + std::to_string(more) + " more stations: enlarge the window or use --filter PATTERN");
        }
        frame.insert(frame.end(), stations.begin(), stations.end());

        std::vector<std::string> table = SnapshotFormat::table(readings_, now, width);
        const std::size_t room = height > frame.size() ? height - frame.size() : 0;
        std::size_t tableLines = std::min(table.size(), room);
        std::size_t hidden = 0;
        if (table.size() > room) {
            // The last row says what is missing.
            tableLines = room > 1 ? room - 1 : 0;
            hidden = table.size() - std::max<std::size_t>(tableLines, 1);
        }
        frame.insert(frame.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(tableLines));
        if (hidden > 0)
            frame.push_back("... " + std::to_string(hidden) + " more tags: enlarge the window, --filter PATTERN, or " +
                            "--plain / --json for all");
        const std::size_t left = height > frame.size() ? height - frame.size() : 0;
        if (events_) events_->poll(names_);
        if (hidden == 0 && left > 1) {
            const std::size_t tail = std::min(TAIL_LINES, left - 1);
            if (showEvents_) {
                frame.push_back("-- events (latest; e: driver output) --");
                for (std::string& line : events_->latest(tail)) frame.push_back(std::move(line));
            } else {
                frame.push_back(paneHeading());
                for (std::string& line : output_.tail(tail)) frame.push_back(std::move(line));
            }
        }
        return view_.show(frame);
    }

    std::string paneHeading() const {
        std::string shown = "latest lines";
        if (options_.paneLevel != PaneFilter::Level::All) {
            std::string level = PaneFilter::name(options_.paneLevel);
            for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            shown = "latest log lines " + level + " and above; --pane all: every line";
        }
        if (!options_.logPath.empty()) shown += ", all in " + options_.logPath;
        return "-- driver output (" + shown + ") --";
    }

    void finish() {
        view_.finish();
        output_.forward(false);
    }

    EventPane* const events_;
    const EventNames names_;
    bool showEvents_ = false;
    const MonitorOptions& options_;
    IDDriver& driver_;
    const PluginLoader& plugin_;
    DriverOutput& output_;
    TerminalView view_;
    TagFilter filter_;
    std::size_t tagsInDriver_;
    std::vector<TagReading> readings_;
    std::set<std::string> stationsWithTags_;
    std::vector<IEC104ConnectionStatus> stations_;
    std::vector<std::string> paths_;  // per station: its paths' text, "" without redundant paths
    std::vector<std::string> pathsJson_;  // the same for --json
    std::vector<IEC104PathStatus> lastPaths_;  // of the station readPaths read last
    unsigned long snapshots_ = 0;
    bool terminal_ = false;
};

// --http: the web view instead of the table, until a stop signal or the end of --seconds.
int serveWebView(const MonitorOptions& options, IDDriver& driver, const PluginLoader& plugin,
                 const std::vector<MonitoredTag>& tags, EventNames names, DriverOutput& output, int signalFd) {
    WebServer::Settings settings;
    std::string error;
    WebAccess::parseListen(options.http, settings.listen, error);
    settings.commands = options.allowCommands;
    settings.remoteCommands = options.allowRemoteCommands;
    if (!options.tokenFile.empty()) {
        if (!WebAccess::readTokenFile(options.tokenFile, settings.token, error)) {
            output.note(error);
            return 2;
        }
    } else if (!WebAccess::isLoopback(settings.listen.host)) {
        settings.token = WebAccess::newToken();
        if (settings.token.empty()) {
            output.note("--http: no random source for an access token; give one with --token-file");
            return 2;
        }
    }
    WebFeed feed(driver, plugin, tags, std::move(names));
    feed.start(std::chrono::milliseconds(250));
    WebServer server(feed, settings);
    if (!server.start(error)) {
        output.note(error);
        return 2;
    }
    writeAll(output.outFd(), "iec104-monitor: web view on " + server.url() + "\n");
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(options.seconds));
    for (;;) {
        const auto wait = options.seconds >= 0.0 ? deadline - SteadyClock::now() : std::chrono::hours(1);
        if (waitForStop(signalFd, wait, plugin, output)) break;
        if (options.seconds >= 0.0 && SteadyClock::now() >= deadline) break;
    }
    feed.stop();  // ends the open event streams
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    MonitorOptions options;
    std::string error;
    if (!options.parse(argc, argv, error)) {
        std::fprintf(stderr, "iec104-monitor: %s\nTry 'iec104-monitor --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(MonitorOptions::usage().c_str(), stdout);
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
    // The arbiter of a hot-standby pair: SIGUSR1 makes the driver active, SIGUSR2 puts it in standby.
    sigaddset(&stopSignals, SIGUSR1);
    sigaddset(&stopSignals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "iec104-monitor: signalfd: %s\n", std::strerror(errno));
        return 3;
    }
    // A reader that goes away (| head) ends the monitor through a failed write.
    signal(SIGPIPE, SIG_IGN);

    // The time zone is read once, before any thread (the driver's among them)
    // formats a time.
    tzset();

    PluginLoader plugin;
    if (!plugin.load(options.pluginPath, error)) {
        std::fprintf(stderr, "iec104-monitor: %s\n", error.c_str());
        return 3;
    }

    const bool terminal = !options.events && !options.json && !options.plain && options.http.empty() && isatty(1) == 1;
    DriverOutput output;
    output.setPaneFilter(PaneFilter(options.paneLevel));
    if (!output.begin(terminal ? DriverOutput::Mode::Keep : DriverOutput::Mode::Forward, options.logPath, error)) {
        std::fprintf(stderr, "iec104-monitor: %s\n", error.c_str());
        return 2;
    }

    output.note("plug-in " + plugin.loadedPath());

    EventWatch events;
    if (options.events || !options.http.empty()) {
        events.open = plugin.eventsOpen;
        events.close = plugin.eventsClose;
        events.cursor = plugin.eventsCursor;
        events.read = plugin.eventsRead;
        // The web view's event list goes without the stream where a plug-in has none.
        if (!events.begin() && options.events) {
            output.forward(true);
            output.note(plugin.loadedPath() + " has no event stream (a plug-in older than this monitor)");
            output.end();
            return 3;
        }
    }

    // On a terminal the event pane keeps the latest events from the start on.
    EventPane eventPane;
    if (terminal) eventPane.begin(plugin.eventsOpen, plugin.eventsClose, plugin.eventsCursor, plugin.eventsRead);

    IDDriver* driver = plugin.create();
    if (driver == nullptr) {
        output.forward(true);
        output.note(plugin.loadedPath() + ": create() returned no driver");
        output.end();
        return 3;
    }
    if (options.standby) {
        if (plugin.setStandby == nullptr) {
            plugin.destroy(driver);
            output.forward(true);
            output.note(plugin.loadedPath() + " has no hot standby (iec104_set_standby)");
            output.end();
            return 3;
        }
        plugin.setStandby(1);
        output.note("starting in standby: SIGUSR1 makes the driver active");
    }
    if (!driver->start(options.configPath)) {
        plugin.destroy(driver);
        output.forward(true);
        output.note("the driver rejected " + options.configPath);
        output.end();
        return 1;
    }
    // The directory is fixed for a run: read it once, after the start that made it.
    const std::vector<MonitoredTag> all = tagDirectory(plugin);
    const TagFilter filter(options.filter);
    std::vector<MonitoredTag> tags;
    for (const MonitoredTag& t : all)
        if (filter.matchesTag(t.station, t.name)) tags.push_back(t);
    if (filter.active() && tags.empty())
        output.note("no station or tag matches --filter '" + options.filter + "' (of " + std::to_string(all.size()) +
                    " tags)");

    if (options.events) {
        const int result = watchEvents(options, events, plugin, all, signalFd, output);
        output.note("stopping the driver");
        plugin.destroy(driver);
        // What the stop itself recorded.
        events.drain(eventNames(plugin, all), options.json, output.outFd());
        events.end();
        output.end();
        return result;
    }
    if (!options.commands.empty()) {
        std::vector<CommandRun::Request> requests(options.commands.size());
        for (std::size_t i = 0; i < requests.size(); ++i) CommandRun::parse(options.commands[i], requests[i], error);
        CommandRun run;
        run.status = plugin.commandStatus;
        run.connectionCount = plugin.connectionCount;
        run.connectionStatus = plugin.connectionStatus;
        run.eventsOpen = plugin.eventsOpen;
        run.eventsClose = plugin.eventsClose;
        run.eventsCursor = plugin.eventsCursor;
        run.eventsRead = plugin.eventsRead;
        const int result = run.run(*driver, all, requests, options.seconds >= 0 ? options.seconds : 30.0,
                                   output.outFd());
        output.note("stopping the driver");
        plugin.destroy(driver);
        output.end();
        return result;
    }
    if (!options.http.empty()) {
        const int result = serveWebView(options, *driver, plugin, tags, eventNames(plugin, all), output, signalFd);
        output.note("stopping the driver");
        plugin.destroy(driver);
        events.end();
        output.end();
        return result;
    }
    {
        Monitor monitor(options, *driver, plugin, tags, all.size(), output, terminal ? &eventPane : nullptr,
                        terminal ? eventNames(plugin, all) : EventNames{});
        monitor.run(signalFd);
    }
    eventPane.end();
    output.note("stopping the driver");
    plugin.destroy(driver);
    output.end();
    return 0;
}
