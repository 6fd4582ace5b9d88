// What the web view shows, read from the driver through its public interface
// only: a sampler thread reads every tag (IDDriver::readTag), every station
// (iec104_connection_status) and every command tag's latest command
// (iec104_command_status) once per period, and keeps what changed as
// numbered updates for the page's event stream. A tag therefore changes on
// the page at most once per period however often the outstation sends it.
// When the driver's sequence of events is open (the monitor opens it before
// the driver starts), every record of it since the start goes to the page's
// event list as well, in the stream's order: each object received, each link
// change and each step of a command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventNames.h"
#include "IEC104MasterPlugin.h"
#include "MonitoredTag.h"
#include "PluginLoader.h"

class WebFeed {
public:
    // `names` names the event records' stations and tags.
    WebFeed(IDDriver& driver, const PluginLoader& plugin, std::vector<MonitoredTag> tags, EventNames names);
    WebFeed(const WebFeed&) = delete;
    WebFeed& operator=(const WebFeed&) = delete;
    ~WebFeed() { stop(); }

    // Takes the first sample at once, then one per `period` on a thread of its own.
    void start(std::chrono::milliseconds period);
    // Ends the sampler and releases every waiting next(); idempotent.
    void stop();

    // Everything as one JSON object: the driver's state, the stations, the
    // tags with their latest values, the command tags' commands, the recent
    // events and `seq`, the number of the last update it includes.
    // `commandsAllowed` tells the page whether to offer commands.
    std::string snapshotJson(bool commandsAllowed) const;

    // The event-stream text for a client that has seen updates up to `seq`:
    // the updates after it ("event: update"), or the whole state again
    // ("event: snapshot") when the client fell behind what is kept. Waits up
    // to `wait` for an update; a comment line when none came. Sets `seq` to
    // the last update written. false once the feed has stopped.
    bool next(uint64_t& seq, std::string& out, std::chrono::milliseconds wait, bool commandsAllowed) const;

    // Sends `value` to command tag `position` (in tags()) through
    // IDDriver::writeTag and follows its life closely (every few ms, as
    // --command does) until it ends, so that its steps are not lost between
    // two samples. false with one line in `error` when the tag is not a
    // command tag or the driver refused the command.
    bool command(std::size_t index, double value, std::string& error);

    // The tag's latest changes as the sampler saw them, oldest first, as a
    // JSON array of [time, value, quality] (time: the sample's, ms since the
    // epoch), so that a trend opened later starts with the last minutes.
    // "[]" for a position that does not exist.
    std::string historyJson(std::size_t position) const;

    const std::vector<MonitoredTag>& tags() const { return tags_; }

    // Changes kept per tag for historyJson: 8 minutes of a tag that changes
    // every 4 s, 30 s of one that changes at every sample; 24 octets each,
    // so at most 2.8 KiB per tag, taken only as a tag changes.
    static constexpr std::size_t HISTORY = 120;

    // Updates kept for clients that are behind.
    static constexpr std::size_t KEPT_UPDATES = 64;
    // Events kept for a page that opens later.
    static constexpr std::size_t KEPT_EVENTS = 2000;
    // Records of the driver's sequence of events taken into one update at
    // most; more wait for the next period.
    static constexpr int EVENTS_PER_UPDATE = 20000;

private:
    struct Event {
        int64_t timeMs;
        std::string json;
    };

    void loop(std::chrono::milliseconds period);
    void sample();
    void follow(std::size_t k);
    // Records a change of command k's status (lock held); true when it changed.
    bool noteCommand(std::size_t k, const IEC104CommandStatus& c, int64_t now, std::string& commandsJson,
                     std::string& eventsJson);
    void publish(std::string update);  // lock held
    // The records of the sequence of events that came since the last call,
    // as events (lock held).
    void readStream(std::string& commandsJson, std::string& eventsJson);
    void addRecord(const IEC104Event& e, std::string& commandsJson, std::string& eventsJson);
    std::string snapshotLocked(bool commandsAllowed) const;
    std::string pathsOf(int connection) const;
    void appendStations(std::string& out) const;  // lock held
    void addEvent(std::string& eventsJson, int64_t timeMs, const std::string& station, const std::string* tag,
                  const std::string& kind, const std::string& text);

    IDDriver& driver_;
    PluginLoader::CountFn connectionCount_;
    PluginLoader::ConnectionStatusFn connectionStatus_;
    PluginLoader::CommandStatusFn commandStatus_;
    PluginLoader::CountFn standby_;  // null for a plug-in without hot standby
    int (*pathCount_)(int);           // null for a plug-in without redundant paths
    int (*pathStatus_)(int, int, IEC104PathStatus*);
    const std::vector<MonitoredTag> tags_;
    std::vector<std::size_t> commandTags_;  // positions in tags_
    std::vector<int> commandOfIndex_;       // host index -> k in commandTags_, -1
    const EventNames names_;
    int (*eventsCursor_)(IEC104EventCursor*, int);
    int (*eventsRead_)(IEC104EventCursor*, IEC104Event*, int);
    IEC104EventCursor cursor_{};
    bool stream_ = false;  // the sequence of events is read
    std::vector<IEC104Event> records_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ExternTagData> values_;
    std::vector<bool> readOk_;
    struct Point {
        int64_t timeMs;
        double value;
        uint8_t quality;
    };
    struct History {
        std::vector<Point> points;  // a ring of up to HISTORY
        std::size_t next = 0;       // where the next point goes once the ring is full
    };
    std::vector<History> history_;
    std::vector<IEC104ConnectionStatus> stations_;
    std::vector<std::string> pathsJson_;  // per station: its redundant paths as --json shows them, or ""
    std::vector<IEC104CommandStatus> commands_;  // per commandTags_ entry
    std::deque<Event> events_;
    std::deque<std::pair<uint64_t, std::string>> updates_;
    uint64_t seq_ = 0;
    int64_t sampledAtMs_ = 0;
    std::string driverStatus_;
    bool stopping_ = false;

    std::mutex writeMutex_;
    std::thread thread_;
    std::vector<std::thread> followers_;  // under writeMutex_
};
