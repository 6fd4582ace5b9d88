/*
 * Sends the requested commands strictly one after another and reports how each one proceeds. run()
 * resolves the tag name to a host index, waits for that tag's connection to reach data transfer,
 * writes the value, and then follows the states until a final one or until the wait for
 * termination runs out. The states come from the event stream if it can be opened, otherwise from
 * polling the command status; both ways end in the same step function, which prints the line and
 * remembers the last state shown.
 */
#include "CommandRun.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "FdWrite.h"

namespace {

using Clock = std::chrono::steady_clock;
// Pause between looks, used both while waiting for the connection and while following a command.
constexpr std::chrono::milliseconds POLL{2};
constexpr uint32_t EVENTS_CAPACITY = 4096;
// A confirmed command is given this long for its termination; an outstation
// that does not terminate its commands has then done all it will.
constexpr std::chrono::seconds TERMINATION_WAIT{15};

void line(int fd, const std::string& text) {
    writeAll(fd, "iec104-monitor: " + text + "\n");
}

}  // namespace

// Returns string literals, so the pointer stays valid and the caller frees nothing. A number
// outside the listed states gives "?".
const char* CommandRun::stateName(int state) {
    switch (state) {
        case IEC104_COMMAND_NONE: return "none";
        case IEC104_COMMAND_QUEUED: return "queued";
        case IEC104_COMMAND_SELECTED: return "selected";
        case IEC104_COMMAND_CONFIRMED: return "confirmed";
        case IEC104_COMMAND_TERMINATED: return "terminated";
        case IEC104_COMMAND_REFUSED: return "refused";
        case IEC104_COMMAND_TIMED_OUT: return "timed out";
        case IEC104_COMMAND_CANCELLED: return "cancelled (link loss or stop before the execute left)";
        case IEC104_COMMAND_OUTCOME_UNKNOWN: return "outcome unknown (sent, no reply)";
        default: return "?";
    }
}

bool CommandRun::parse(const std::string& text, Request& out, std::string& error) {
    // Splits at the last '=', so a tag name may contain one itself: "A=B=5" is tag "A=B" with
    // value 5. An empty name or an empty value is refused.
    const std::size_t eq = text.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        error = "--command needs TAG=VALUE, not '" + text + "'";
        return false;
    }
    const std::string value = text.substr(eq + 1);
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12x" leaves end on the x and is
    // refused, while "1e3" is read whole as 1000. out is written only after this test, so a failed
    // parse leaves it untouched.
    if (end == value.c_str() || *end != '\0') {
        error = "--command needs a number after '=', not '" + value + "'";
        return false;
    }
    out.tag = text.substr(0, eq);
    out.value = v;
    out.text = text;
    return true;
}

int CommandRun::run(IDDriver& driver, const std::vector<MonitoredTag>& tags, const std::vector<Request>& requests,
                    double waitSeconds, int fd) const {
    // These three functions are required, while the event functions are optional and only decide
    // how the steps are followed.
    if (!status || !connectionCount || !connectionStatus) {
        line(fd, "the plug-in has no iec104_command_status: it cannot send commands");
        return 1;
    }
    // The event stream, when the plug-in has one: each command's steps are read from it.
    IEC104EventCursor cursor{};
    cursor.size = sizeof cursor;
    // The stream counts as available only if all four functions exist and opening succeeds; the &&
    // order keeps a null pointer from being called.
    const bool stream = eventsOpen && eventsClose && eventsCursor && eventsRead && eventsOpen(EVENTS_CAPACITY) > 0;
    std::vector<IEC104Event> records(stream ? 256 : 0);
    // Closes the stream on every way out of run(), including the early returns inside the loop.
    // With no open stream the pointer is null and nothing is called.
    struct Closer {
        CloseFn close;
        ~Closer() {
            if (close) close();
        }
    } closer{stream ? eventsClose : nullptr};
    int result = 0;
    // A return inside this loop gives up the remaining requests too, whereas result = 1 with
    // continue only marks this one as failed. Requests are checked as their turn comes, so earlier
    // commands may already have been sent when a later name turns out to be unknown.
    for (const Request& r : requests) {
        const MonitoredTag* tag = nullptr;
        // The scan goes on after a match, because a second tag of the same name makes the target
        // ambiguous and nothing may be sent then.
        for (const MonitoredTag& t : tags)
            if (t.name == r.tag) {
                if (tag) {
                    line(fd, r.text + ": tag name " + r.tag + " is used by several connections");
                    return 1;
                }
                tag = &t;
            }
        if (!tag) {
            line(fd, r.text + ": no tag " + r.tag + " in the configuration");
            return 1;
        }
        const int index = static_cast<int>(tag->index);
        IEC104CommandStatus s{};
        s.size = sizeof s;
        // Asked before anything is written: a non-zero answer is taken to mean that the tag takes
        // no commands.
        if (status(index, &s) != 0) {
            line(fd, r.text + ": " + r.tag + " is not a command tag");
            return 1;
        }
        // Data transfer on the tag's connection, then the command.
        const auto waitUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(waitSeconds));
        bool inTransfer = false;
        while (!inTransfer && Clock::now() < waitUntil) {
            for (int c = 0; c < connectionCount() && !inTransfer; ++c) {
                IEC104ConnectionStatus cs{};
                cs.size = sizeof cs;
                // The status call comes first because it fills the name and state compared after
                // it; a connection whose status cannot be read counts as not ready.
                inTransfer = connectionStatus(c, &cs) == 0 && tag->station == cs.name &&
                             cs.state == IEC104_STATE_DATA_TRANSFER;
            }
            if (!inTransfer) std::this_thread::sleep_for(POLL);
        }
        if (!inTransfer) {
            line(fd, r.text + ": connection " + tag->station + " not in data transfer, command not sent");
            result = 1;
            continue;
        }
        // From the next record on: what this command does.
        if (stream && eventsCursor(&cursor, IEC104_EVENTS_FROM_NEXT) != 0) {
            line(fd, r.text + ": the event stream cannot be read");
            return 1;
        }
        if (!driver.writeTag(index, r.value)) {
            line(fd, r.text + ": refused by the driver, not sent");
            result = 1;
            continue;
        }
        int shown = IEC104_COMMAND_NONE;
        // Holds a real time only once step() has seen the confirmation; the wait below tests for
        // that state before it subtracts.
        auto confirmedAt = Clock::time_point::max();
        // One line per step, each once, in the order the driver took them.
        const auto step = [&](int state, uint8_t cause, bool negative) {
            shown = state;
            std::string text = r.text + ": " + stateName(state);
            if (cause != 0) text += " (cause " + std::to_string(cause) + (negative ? ", negative)" : ")");
            line(fd, text);
            if (state == IEC104_COMMAND_CONFIRMED) confirmedAt = Clock::now();
        };
        if (!stream) line(fd, r.text + ": sent");
        for (;;) {
            bool fresh = false;
            if (stream) {
                // The steps as the driver recorded them, also those a poll would miss.
                records[0].size = sizeof(IEC104Event);
                const int n = eventsRead(&cursor, records.data(), static_cast<int>(records.size()));
                for (int i = 0; i < n; ++i) {
                    const IEC104Event& e = records[static_cast<std::size_t>(i)];
                    if (e.kind == IEC104_EVENT_GAP) {
                        // Too far behind to tell every step: the state reached stands for them.
                        s = IEC104CommandStatus{};
                        s.size = sizeof s;
                        // Prints only if the state differs from the last one shown, so a gap
                        // without progress adds no line.
                        if (status(index, &s) == 0 && s.state != shown) step(s.state, s.cause, s.negative != 0);
                    } else if (e.kind == IEC104_EVENT_COMMAND && e.host_index == index) {
                        // The stream carries records of other tags and kinds as well; the host
                        // index picks out this command's own.
                        step(e.code, e.cot, e.negative != 0);
                    }
                }
                fresh = n > 0;
            } else {
                s = IEC104CommandStatus{};
                s.size = sizeof s;
                if (status(index, &s) != 0) break;
                if (s.state != shown) step(s.state, s.cause, s.negative != 0);
            }
            // Relies on the numeric order of the state constants: TERMINATED and everything above
            // it is final.
            if (shown >= IEC104_COMMAND_TERMINATED) break;
            if (shown == IEC104_COMMAND_CONFIRMED && Clock::now() - confirmedAt > TERMINATION_WAIT) {
                line(fd, r.text + ": no termination from the outstation");
                break;
            }
            // After a read that brought records, the next one follows at once, so a backlog drains
            // without pauses.
            if (!fresh) std::this_thread::sleep_for(POLL);
        }
        // Confirmed without termination also counts as success, since some outstations never send
        // one.
        if (shown != IEC104_COMMAND_TERMINATED && shown != IEC104_COMMAND_CONFIRMED) result = 1;
    }
    return result;
}
