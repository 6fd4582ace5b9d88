/*
 * Turns driver readings into numbered JSON updates for event-stream clients, and carries their
 * commands to the driver. start() takes one sample on the caller's thread, then a sampler thread
 * repeats it: sample() reads the driver, compares with the kept state and hands the differences to
 * publish(), which numbers them and wakes next(). Command steps come from the driver's event
 * records when that stream is open, otherwise from comparing statuses, with a follow() thread per
 * accepted command. Kept state and its number change under one hold of mutex_, so a snapshot and
 * the updates after it fit together.
 */
#include "WebFeed.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "CommandRun.h"
#include "EventFormat.h"
#include "SnapshotFormat.h"
#include "common/JsonString.h"

namespace {

// Wall-clock time, for the times the page shows. Waiting and pacing use steady_clock instead, so a
// change of the system clock does not disturb them.
int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The shortest text that reads back as the same double; null for what JSON cannot hold.
void appendValue(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 always suffice. to_chars writes no terminator, hence the append up to r.ptr.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The value is compared by its bits, not with ==: a NaN that stays the same NaN counts as
// unchanged instead of being sent again each period, while 0.0 and -0.0 count as different.
bool sameReading(const ExternTagData& a, const ExternTagData& b) {
    return std::memcmp(&a.value, &b.value, sizeof a.value) == 0 && a.quality == b.quality &&
           a.timestamp == b.timestamp;
}

// Writes [position, value, quality, timestamp], where position is the place in tags_, not the host
// index. Position 3 reading 21.5 with quality 0 at time 1000 gives [3,21.5,0,1000]; a failed read
// gives [3,null,0,0], whatever the driver left in `d`.
void appendTagValue(std::string& out, std::size_t i, bool ok, const ExternTagData& d) {
    out += '[';
    out += std::to_string(i);
    out += ',';
    if (ok)
        appendValue(out, d.value);
    else
        out += "null";
    out += ',';
    out += std::to_string(ok ? d.quality : 0);
    out += ',';
    out += std::to_string(ok ? d.timestamp : 0);
    out += ']';
}

void appendStation(std::string& out, const IEC104ConnectionStatus& s) {
    out += "{\"index\":" + std::to_string(s.index);
    SnapshotFormat::appendStationIdentity(out, s);
    out += ",\"state_code\":" + std::to_string(s.state);
    out += ",\"since\":" + std::to_string(s.state_since_ms);
    SnapshotFormat::appendStationCounters(out, s);
    out += ",\"last_error\":";
    // Without an error time the text is sent empty, whatever last_error holds.
    appendJsonString(out, s.last_error_ms != 0 ? s.last_error : "");
    out += ",\"last_error_at\":" + std::to_string(s.last_error_ms);
    out += '}';
}

void appendCommand(std::string& out, std::size_t index, const IEC104CommandStatus& c) {
    out += "{\"tag\":" + std::to_string(index);
    out += ",\"state\":";
    appendJsonString(out, CommandRun::stateName(c.state));
    out += ",\"state_code\":" + std::to_string(c.state);
    out += ",\"value\":";
    appendValue(out, c.value);
    out += ",\"changed\":" + std::to_string(c.changed_ms);
    out += ",\"cause\":" + std::to_string(c.cause);
    out += ",\"negative\":";
    out += c.negative ? "true" : "false";
    out += '}';
}

}  // namespace

// The plug-in's connectionCount and connectionStatus are called without a null check and must be
// present; the other functions taken here may be null and are tested before use.
WebFeed::WebFeed(IDDriver& driver, const PluginLoader& plugin, std::vector<MonitoredTag> tags, EventNames names)
    : driver_(driver),
      connectionCount_(plugin.connectionCount),
      connectionStatus_(plugin.connectionStatus),
      commandStatus_(plugin.commandStatus),
      standby_(plugin.standby),
      pathCount_(plugin.pathCount),
      pathStatus_(plugin.pathStatus),
      tags_(std::move(tags)),
      names_(std::move(names)),
      eventsCursor_(plugin.eventsCursor),
      eventsRead_(plugin.eventsRead) {
    // From here on tags_ is used, since the parameter `tags` has been moved from. values_, readOk_
    // and history_ run parallel to tags_ and keep this size.
    values_.resize(tags_.size());
    readOk_.assign(tags_.size(), false);
    history_.resize(tags_.size());
    for (std::size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i].command && commandStatus_ != nullptr) {
            // Grows the table just far enough, with -1 for host indexes without a command. Command
            // tags with host indexes 5 and then 2 give six entries: [5] is 0, [2] is 1, the rest
            // -1.
            if (commandOfIndex_.size() <= tags_[i].index) commandOfIndex_.resize(tags_[i].index + 1, -1);
            commandOfIndex_[tags_[i].index] = static_cast<int>(commandTags_.size());
            commandTags_.push_back(i);
        }
    // Parallel to commandTags_. Both stay empty when the plug-in has no command status, so the
    // loops over commandTags_ never call the null function.
    commands_.resize(commandTags_.size());
}

// Call once: assigning to thread_ while it still holds a running thread would end the program.
// `period` must be positive, or the catch-up loop in loop() would not finish.
void WebFeed::start(std::chrono::milliseconds period) {
    // A cursor of the feed's own, from the oldest record: the stream was
    // opened before the driver started, so nothing of the run is missed.
    cursor_ = IEC104EventCursor{};
    cursor_.size = sizeof cursor_;
    stream_ = eventsCursor_ != nullptr && eventsRead_ != nullptr &&
              eventsCursor_(&cursor_, IEC104_EVENTS_FROM_OLDEST) == 0;
    if (stream_) records_.resize(1024);
    // Taken before the thread exists, so a client that connects right after start() finds state
    // and update 1 instead of an empty snapshot.
    sample();
    thread_ = std::thread([this, period] { loop(period); });
}

void WebFeed::stop() {
    {
        // Set under the lock so that a waiter cannot test stopping_, miss the notification and
        // then sleep on. Nothing sets it back, so a stopped feed stays stopped.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Waits for a command() in progress, whose follower is then in the list and joined here; a
    // later command() sees stopping_ and starts none. Followers take mutex_ but not writeMutex_,
    // so joining them under this lock cannot deadlock.
    std::lock_guard<std::mutex> lock(writeMutex_);
    for (std::thread& t : followers_) t.join();
    followers_.clear();
}

void WebFeed::loop(std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Waits for a fixed point in time rather than for a duration, so the time a sample takes
        // does not add to the period. The wait ends early for stopping_ alone; notifications from
        // publish() just test it again.
        if (changed_.wait_until(lock, next, [this] { return stopping_; })) return;
        // sample() locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
        lock.unlock();
        sample();
        lock.lock();
        // Skips the periods a slow sample overran instead of making them up in a burst. With a
        // period of 250 ms and `next` at 1000, a sample that ends at 1600 moves it to 1750.
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) next += period;
    }
}

// Adds one event both to the update being built and to the list kept for later snapshots. The lock
// must be held. A null `tag` is written as JSON null, for events that concern a station as a
// whole.
void WebFeed::addEvent(std::string& eventsJson, int64_t timeMs, const std::string& station, const std::string* tag,
                       const std::string& kind, const std::string& text) {
    std::string e = "{\"time\":" + std::to_string(timeMs) + ",\"station\":";
    appendJsonString(e, station);
    e += ",\"tag\":";
    if (tag)
        appendJsonString(e, *tag);
    else
        e += "null";
    e += ",\"kind\":";
    appendJsonString(e, kind);
    e += ",\"text\":";
    appendJsonString(e, text);
    e += '}';
    // The update gets its copy before `e` is moved into events_. addRecord() relies on the event
    // being the last thing in both places.
    if (!eventsJson.empty()) eventsJson += ',';
    eventsJson += e;
    events_.push_back({timeMs, std::move(e)});
    while (events_.size() > KEPT_EVENTS) events_.pop_front();
}

// Reads the driver into local copies first, then takes the lock once to compare, store and
// publish. An update goes out even when nothing changed, holding just its number and the time, so
// the numbers advance each period.
void WebFeed::sample() {
    // The driver is read without the feed's lock: readers of the snapshot
    // never wait for the driver.
    std::vector<ExternTagData> values(tags_.size());
    std::vector<bool> ok(tags_.size());
    for (std::size_t i = 0; i < tags_.size(); ++i)
        ok[i] = driver_.readTag(static_cast<int>(tags_[i].index), &values[i]) == 0;
    std::vector<IEC104ConnectionStatus> stations;
    const int count = connectionCount_();
    for (int c = 0; c < count; ++c) {
        IEC104ConnectionStatus s{};
        s.size = sizeof s;
        // A station whose status cannot be read is left out, so positions in this list may differ
        // from connection numbers. That is why the paths below are asked for by st.index.
        if (connectionStatus_(c, &s) == 0) stations.push_back(s);
    }
    std::vector<std::string> paths;
    for (const IEC104ConnectionStatus& st : stations) paths.push_back(pathsOf(st.index));
    std::vector<IEC104CommandStatus> commands(commandTags_.size());
    for (std::size_t k = 0; k < commandTags_.size(); ++k) {
        commands[k] = IEC104CommandStatus{};
        commands[k].size = sizeof commands[k];
        if (commandStatus_(static_cast<int>(tags_[commandTags_[k]].index), &commands[k]) != 0)
            commands[k] = IEC104CommandStatus{};
    }
    // Standby is made part of the status text, so a switch between the two roles reaches the page
    // as an ordinary change of that text.
    const std::string driverStatus = driver_.status() + (standby_ != nullptr && standby_() == 1 ? " (standby)" : "");
    const int64_t now = wallClockMs();

    // Held until publish() has returned. Released earlier, a snapshot could contain changes whose
    // update number it does not yet carry, and the client would receive them twice.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string tagsJson;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        // A tag that failed before and fails again is unchanged. When a read starts to fail, one
        // entry with null goes out; when it recovers, the tag is sent even if its value is the old
        // one.
        if (ok[i] == readOk_[i] && (!ok[i] || sameReading(values[i], values_[i]))) continue;
        if (!tagsJson.empty()) tagsJson += ',';
        appendTagValue(tagsJson, i, ok[i], values[i]);
        values_[i] = values[i];
        readOk_[i] = ok[i];
        // Failed reads leave no point in the history, so a trend has a gap in time there rather
        // than a false value.
        if (ok[i]) {
            History& h = history_[i];
            const Point point{now, values[i].value, values[i].quality};
            if (h.points.size() < HISTORY) {
                h.points.push_back(point);
            } else {
                // Once the ring is full, `next` is the oldest point and is overwritten. The 121st
                // point goes to slot 0 and moves `next` to 1.
                h.points[h.next] = point;
                h.next = (h.next + 1) % HISTORY;
            }
        }
    }
    std::string eventsJson;
    // The paths are compared separately because they are not part of the station's status struct;
    // a change in them alone must also send the stations again.
    bool stationsChanged = stations.size() != stations_.size() || paths != pathsJson_;
    for (std::size_t c = 0; c < stations.size(); ++c) {
        const IEC104ConnectionStatus& s = stations[c];
        const IEC104ConnectionStatus* before = c < stations_.size() ? &stations_[c] : nullptr;
        if (before && std::memcmp(before, &s, sizeof s) == 0) continue;
        stationsChanged = true;
        if (!before) continue;  // the first sample: a state, not a change
        // With the sequence of events, its link records say this.
        if (!stream_ && before->state != s.state)
            addEvent(eventsJson, s.state_since_ms != 0 ? s.state_since_ms : now, s.name, nullptr, "station",
                     SnapshotFormat::stateText(s.state));
        // Compared by time, not by text, so the same error occurring again is a new event. This
        // runs with the stream open as well.
        if (s.last_error_ms != 0 && before->last_error_ms != s.last_error_ms)
            addEvent(eventsJson, s.last_error_ms, s.name, nullptr, "error", s.last_error);
    }
    std::string commandsJson;
    // With the stream open, commands_ is changed by its records alone and the statuses read above
    // go unused; otherwise the same step would be reported twice.
    if (stream_) {
        readStream(commandsJson, eventsJson);
    } else {
        for (std::size_t k = 0; k < commandTags_.size(); ++k) noteCommand(k, commands[k], now, commandsJson, eventsJson);
    }
    // Stored after the loop, which still needed the old states through `before`, and ahead of
    // appendStations(), which writes stations_. The update carries the whole list, not just the
    // stations that changed.
    if (stationsChanged) {
        stations_ = stations;
        pathsJson_ = paths;
    }

    std::string update = "{\"seq\":" + std::to_string(seq_ + 1) + ",\"now\":" + std::to_string(now);
    if (driverStatus != driverStatus_) {
        driverStatus_ = driverStatus;
        update += ",\"driver\":";
        appendJsonString(update, driverStatus);
    }
    if (!tagsJson.empty()) update += ",\"tags\":[" + tagsJson + "]";
    if (stationsChanged) {
        update += ",\"stations\":";
        appendStations(update);
    }
    if (!commandsJson.empty()) update += ",\"commands\":[" + commandsJson + "]";
    if (!eventsJson.empty()) update += ",\"events\":[" + eventsJson + "]";
    update += '}';
    sampledAtMs_ = now;
    publish(std::move(update));
}

void WebFeed::readStream(std::string& commandsJson, std::string& eventsJson) {
    int taken = 0;
    while (taken < EVENTS_PER_UPDATE) {
        // Set before each call because the previous batch was read into the same buffer.
        records_[0].size = sizeof(IEC104Event);
        const int n = eventsRead_(&cursor_, records_.data(), static_cast<int>(records_.size()));
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) addRecord(records_[static_cast<std::size_t>(i)], commandsJson, eventsJson);
        // The limit is tested before a batch is read, not within one. With batches of 1024, 19 of
        // them make 19456, still under 20000, so a 20th is taken and one update can hold 20480
        // records.
        taken += n;
        // A batch that is not full means the stream has been read to its end for now, which saves
        // another call.
        if (n < static_cast<int>(records_.size())) return;
    }
}

// Turns one record into an event and, for a step of a known command tag, also into a new command
// status. Where no name is known, the connection number or the object address stands in, so the
// record still appears in the list.
void WebFeed::addRecord(const IEC104Event& e, std::string& commandsJson, std::string& eventsJson) {
    const std::string* station = names_.station(e.connection);
    const std::string stationName = station ? *station : e.kind == IEC104_EVENT_GAP ? "" : "connection " +
                                                                                                std::to_string(e.connection);
    const std::string* tag = names_.tag(e.host_index);
    // Declared outside the if because `tag` may point to it until addEvent() has copied the text.
    std::string ioaTag;
    if (!tag && (e.kind == IEC104_EVENT_VALUE || e.kind == IEC104_EVENT_COMMAND)) {
        ioaTag = "IOA " + std::to_string(e.ioa) + " (no tag)";
        tag = &ioaTag;
    }
    std::string text;
    const char* kind = "value";
    switch (e.kind) {
        case IEC104_EVENT_VALUE: {
            // As --events writes it: ten significant digits.
            char number[32];
            std::snprintf(number, sizeof number, "%.10g", e.value);
            text = number;
            const std::string quality = SnapshotFormat::qualityLetters(e.quality);
            if (!quality.empty()) text += "  " + quality;
            text += "  " + EventFormat::causeText(e.cot);
            if (e.time_invalid) text += "  time tag invalid";
            break;
        }
        case IEC104_EVENT_LINK:
            // Starting data transfer is the one link code shown as up; every other code is given
            // the kind for a lost link.
            kind = e.code == IEC104_LINK_DATA_TRANSFER_STARTED ? "link" : "link-down";
            text = EventFormat::linkText(e.code);
            break;
        case IEC104_EVENT_COMMAND: {
            kind = "command";
            text = "command ";
            appendValue(text, e.value);
            text += std::string(": ") + CommandRun::stateName(e.code);
            // Cause 7 with the negative flag reads " (cause 7, negative)", without it " (cause
            // 7)". Cause 0 adds nothing, not even the flag.
            if (e.cot != 0) text += " (cause " + std::to_string(e.cot) + (e.negative ? ", negative)" : ")");
            // The step for the page's command life, as a status.
            const int k = e.host_index >= 0 && static_cast<std::size_t>(e.host_index) < commandOfIndex_.size()
                              ? commandOfIndex_[static_cast<std::size_t>(e.host_index)]
                              : -1;
            // A host index outside the table or without a command tag gives -1: the event is
            // listed, but there is no status to change. Several steps in one batch append several
            // entries for the same tag in stream order, so the last one is the current state.
            if (k >= 0) {
                IEC104CommandStatus& c = commands_[static_cast<std::size_t>(k)];
                c.state = e.code;
                c.value = e.value;
                c.changed_ms = e.arrival_ms;
                c.cause = e.cot;
                c.negative = e.negative;
                c.ioa = e.ioa;
                if (!commandsJson.empty()) commandsJson += ',';
                appendCommand(commandsJson, commandTags_[static_cast<std::size_t>(k)], c);
            }
            break;
        }
        case IEC104_EVENT_GAP:
            kind = "gap";
            text = std::to_string(e.missed) + " events missed: the monitor fell behind the stream";
            break;
        // Leaves before addEvent(), so a record of an unknown kind adds nothing and the editing of
        // the last event below never touches an older one.
        default: return;
    }
    // The object's own time tag where it has a valid one, else when it arrived.
    const bool tagged = e.kind == IEC104_EVENT_VALUE && e.has_time_tag && !e.time_invalid;
    addEvent(eventsJson, tagged ? e.time_tag_ms : e.arrival_ms, stationName, tag, kind, text);
    // The stream's number and which time it is, for the list and its CSV.
    std::string& last = events_.back().json;
    // Reopens the object just added by removing its closing brace, in the kept list and in the
    // update alike: {...,"text":"x"} becomes {...,"text":"x","seq":12,"time_tag":true}.
    last.pop_back();
    const std::string extra = std::string(",\"seq\":") + std::to_string(e.seq) + ",\"time_tag\":" +
                              (tagged ? "true" : "false") + "}";
    last += extra;
    eventsJson.pop_back();
    eventsJson += extra;
}

// The caller has already written seq_ + 1 into the text, so building the update and this call must
// happen under the same hold of the lock.
void WebFeed::publish(std::string update) {
    ++seq_;
    updates_.emplace_back(seq_, std::move(update));
    while (updates_.size() > KEPT_UPDATES) updates_.pop_front();
    changed_.notify_all();
}

// Used without the stream, by sample() and follow(). State and change time together identify a
// step, so a second command that reaches the same state at a new time is still noticed.
bool WebFeed::noteCommand(std::size_t k, const IEC104CommandStatus& c, int64_t now, std::string& commandsJson,
                          std::string& eventsJson) {
    const IEC104CommandStatus& before = commands_[k];
    if (c.state == before.state && c.changed_ms == before.changed_ms) return false;
    const MonitoredTag& tag = tags_[commandTags_[k]];
    if (!commandsJson.empty()) commandsJson += ',';
    appendCommand(commandsJson, commandTags_[k], c);
    std::string text = "command ";
    appendValue(text, c.value);
    text += std::string(": ") + CommandRun::stateName(c.state);
    if (c.cause != 0) text += " (cause " + std::to_string(c.cause) + (c.negative ? ", negative)" : ")");
    // With no command there is no event to list, though the status itself has been sent to the
    // page above.
    if (c.state != IEC104_COMMAND_NONE)
        addEvent(eventsJson, c.changed_ms != 0 ? c.changed_ms : now, tag.station, &tag.name, "command", text);
    commands_[k] = c;
    return true;
}

// Runs on a thread of its own, polling one command until it ends. The driver is read without the
// lock; noting the change and publishing it share one hold, so the update has the right number.
void WebFeed::follow(std::size_t k) {
    using Clock = std::chrono::steady_clock;
    // The driver ends every command that is not confirmed (CommandTimeout); a
    // confirmed one is given as long as --command gives it for its termination.
    const auto giveUp = Clock::now() + std::chrono::minutes(10);
    const int index = static_cast<int>(tags_[commandTags_[k]].index);
    bool confirmed = false;
    auto confirmedAt = Clock::time_point::max();
    for (;;) {
        IEC104CommandStatus c{};
        c.size = sizeof c;
        if (commandStatus_(index, &c) != 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            std::string commandsJson, eventsJson;
            if (noteCommand(k, c, wallClockMs(), commandsJson, eventsJson))
                publish("{\"seq\":" + std::to_string(seq_ + 1) + ",\"now\":" + std::to_string(wallClockMs()) +
                        ",\"commands\":[" + commandsJson + "],\"events\":[" + eventsJson + "]}");
        }
        // Relies on the numeric order of the states: TERMINATED and every code above it count as
        // final.
        if (c.state >= IEC104_COMMAND_TERMINATED) return;
        if (c.state == IEC104_COMMAND_CONFIRMED && !confirmed) {
            confirmed = true;
            confirmedAt = Clock::now();
        }
        const auto now = Clock::now();
        // confirmedAt is set once, at the first confirmation seen, so polling a command that stays
        // confirmed does not extend the 15 seconds.
        if (confirmed && now - confirmedAt > std::chrono::seconds(15)) return;
        if (now > giveUp) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string WebFeed::pathsOf(int connection) const {
    if (pathCount_ == nullptr || pathStatus_ == nullptr) return "";
    const int n = pathCount_(connection);
    std::vector<IEC104PathStatus> paths;
    for (int p = 0; p < n; ++p) {
        IEC104PathStatus s{};
        s.size = sizeof s;
        if (pathStatus_(connection, p, &s) == 0) paths.push_back(s);
    }
    return SnapshotFormat::pathsJson(paths);
}

void WebFeed::appendStations(std::string& out) const {
    out += '[';
    for (std::size_t c = 0; c < stations_.size(); ++c) {
        if (c) out += ',';
        appendStation(out, stations_[c]);
        // The redundant paths as --json writes them, inside the station's object.
        if (c < pathsJson_.size() && !pathsJson_[c].empty()) {
            // Reopens the station's object to put the paths inside it. They follow last_error_at
            // directly, so the text from pathsJson() has to bring its own leading comma.
            out.pop_back();
            out += pathsJson_[c];
            out += '}';
        }
    }
    out += ']';
}

std::string WebFeed::historyJson(std::size_t position) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (position >= history_.size()) return "[]";
    const History& h = history_[position];
    std::string out = "[";
    for (std::size_t k = 0; k < h.points.size(); ++k) {
        // Until the ring is full `next` is 0 and the order is that of the vector. With 120 points
        // and `next` at 1, k = 0 reads slot 1, the oldest, and k = 119 reads slot 0, the newest.
        // An empty ring never gets here, so there is no division by zero.
        const Point& p = h.points[(h.next + k) % h.points.size()];
        if (k) out += ',';
        out += '[' + std::to_string(p.timeMs) + ',';
        appendValue(out, p.value);
        out += ',' + std::to_string(p.quality) + ']';
    }
    out += ']';
    return out;
}

std::string WebFeed::snapshotJson(bool commandsAllowed) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotLocked(commandsAllowed);
}

// Apart from snapshotJson() so that next(), which already holds the lock, can use it too. Tags
// carry their host index, while values and commands refer to tags by position in this array.
std::string WebFeed::snapshotLocked(bool commandsAllowed) const {
    std::string out = "{\"seq\":" + std::to_string(seq_) + ",\"now\":" + std::to_string(sampledAtMs_);
    out += ",\"driver\":";
    appendJsonString(out, driverStatus_);
    out += ",\"commands_allowed\":";
    out += commandsAllowed ? "true" : "false";
    out += ",\"stations\":";
    appendStations(out);
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const MonitoredTag& t = tags_[i];
        if (i) out += ',';
        out += "{\"index\":" + std::to_string(t.index) + ",\"name\":";
        appendJsonString(out, t.name);
        out += ",\"station\":";
        appendJsonString(out, t.station);
        out += ",\"ioa\":" + std::to_string(t.ioa) + ",\"type\":";
        appendJsonString(out, t.type);
        out += ",\"command\":";
        out += t.command ? "true" : "false";
        out += '}';
    }
    out += "],\"values\":[";
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (i) out += ',';
        appendTagValue(out, i, readOk_[i], values_[i]);
    }
    out += "],\"commands\":[";
    for (std::size_t k = 0; k < commandTags_.size(); ++k) {
        if (k) out += ',';
        appendCommand(out, commandTags_[k], commands_[k]);
    }
    out += "],\"events\":[";
    for (std::size_t e = 0; e < events_.size(); ++e) {
        if (e) out += ',';
        out += events_[e].json;
    }
    out += "]}";
    return out;
}

bool WebFeed::next(uint64_t& seq, std::string& out, std::chrono::milliseconds wait, bool commandsAllowed) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A new client with seq 0 does not wait once the first sample is published. The lock is
    // released while waiting, so the sampler can go on.
    changed_.wait_for(lock, wait, [&] { return stopping_ || seq_ > seq; });
    if (stopping_) return false;
    out.clear();
    if (seq_ <= seq && seq != 0) {
        out = ": idle\n\n";  // a comment: shows a gone client through the failed write
        return true;
    }
    // Updates can be sent only if the one right after `seq` is still kept. With 37 to 100 kept, a
    // client at 36 gets those 64, while one at 35 has lost number 36 and gets a snapshot.
    if (seq == 0 || updates_.empty() || updates_.front().first > seq + 1) {
        out = "event: snapshot\ndata: " + snapshotLocked(commandsAllowed) + "\n\n";
        seq = seq_;
        return true;
    }
    for (const auto& u : updates_) {
        if (u.first <= seq) continue;
        out += "event: update\ndata: ";
        out += u.second;
        out += "\n\n";
        // Advanced with each update written, so the next call resumes exactly after the last one
        // in `out`.
        seq = u.first;
    }
    return true;
}

// A true result means that the driver took the command, not that the outstation carried it out;
// the outcome arrives later as updates.
bool WebFeed::command(std::size_t position, double value, std::string& error) {
    if (position >= tags_.size() || !tags_[position].command) {
        error = "not a command tag";
        return false;
    }
    if (commandStatus_ == nullptr) {
        error = "the plug-in has no iec104_command_status: it cannot send commands";
        return false;
    }
    // The search always ends at a match: the constructor entered every command tag when the status
    // function exists, and both conditions were checked above.
    std::size_t k = 0;
    while (k < commandTags_.size() && commandTags_[k] != position) ++k;
    // Held across the write, so commands go to the driver one at a time and stop() cannot miss the
    // follower. Where both locks are needed writeMutex_ comes first; taking it while holding
    // mutex_ would risk a deadlock.
    std::lock_guard<std::mutex> lock(writeMutex_);
    {
        // Released before writeTag(), so a slow driver does not hold up the sampler or the waiting
        // clients.
        std::lock_guard<std::mutex> state(mutex_);
        if (stopping_) {
            error = "the monitor is stopping";
            return false;
        }
    }
    if (!driver_.writeTag(static_cast<int>(tags_[position].index), value)) {
        error = "refused by the driver (its line says why)";
        return false;
    }
    // The sequence of events records every step; without it, the status is
    // followed closely instead.
    if (!stream_) followers_.emplace_back([this, k] { follow(k); });
    return true;
}
