/*
 * Renders one event record either as a line for people or as a JSON object. Both forms take
 * station and tag names from EventNames and fall back to numbers or null when a name is not known.
 * line() builds its text from left to right and returns early for kinds that have no further
 * parts, while json() writes null for fields that do not apply, so value, link and command records
 * share a common set of keys. Gap records are short in both forms. Nothing is stored between
 * calls.
 */
#include "EventFormat.h"

#include <cmath>
#include <cstdio>

#include "SnapshotFormat.h"
#include "common/JsonString.h"

namespace {

// Ten significant digits, trailing zeros dropped: 2.50 gives "2.5" and 123456789012 gives
// "1.23456789e+11". The longest result fits well within the 32 bytes.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// JSON has no notation for NaN or infinity, so these become null; the text line prints them as
// they are.
std::string jsonNumber(double v) { return std::isfinite(v) ? number(v) : "null"; }

// Starts with a comma, so the object must already have a member. The value is inserted as it
// stands and has to be valid JSON, with strings already quoted by jsonText.
void field(std::string& out, const char* name, const std::string& jsonValue) {
    out += ",\"";
    out += name;
    out += "\":";
    out += jsonValue;
}

// A missing name becomes a bare null, which a reader can tell apart from the quoted string "null".
std::string jsonText(const std::string* s) {
    if (s == nullptr) return "null";
    std::string out;
    appendJsonString(out, *s);
    return out;
}

const char* kindText(uint8_t kind) {
    switch (kind) {
        case IEC104_EVENT_VALUE: return "value";
        case IEC104_EVENT_LINK: return "link";
        case IEC104_EVENT_COMMAND: return "command";
        case IEC104_EVENT_GAP: return "gap";
        default: return "unknown";
    }
}

}  // namespace

namespace EventFormat {

// Names the IEC 104 causes of transmission. Numbers without a text of their own still come out
// readable, for example 13 as "cause 13".
std::string causeText(uint8_t cot) {
    switch (cot) {
        case 1: return "periodic";
        case 2: return "background";
        case 3: return "spontaneous";
        case 4: return "initialised";
        case 5: return "requested";
        case 6: return "activation";
        case 7: return "act con";
        case 8: return "deactivation";
        case 9: return "deact con";
        case 10: return "act term";
        case 11: return "return remote";
        case 12: return "return local";
        case 20: return "interrogated";
        case 37: return "counter interrogated";
        case 44: return "unknown type";
        case 45: return "unknown cause";
        case 46: return "unknown common address";
        case 47: return "unknown IOA";
        default: break;
    }
    // The interrogation groups 1 to 16 sit at causes 21 to 36, so 25 gives "group 5 interrogated".
    // Counter groups 1 to 4 sit at 38 to 41, so 40 gives "counter group 3".
    if (cot >= 21 && cot <= 36) return "group " + std::to_string(cot - 20) + " interrogated";
    if (cot >= 38 && cot <= 41) return "counter group " + std::to_string(cot - 37);
    return "cause " + std::to_string(cot);
}

const char* linkText(uint8_t code) {
    switch (code) {
        case IEC104_LINK_DATA_TRANSFER_STARTED: return "data transfer started";
        case IEC104_LINK_LOST: return "link lost";
        case IEC104_LINK_DATA_TRANSFER_STOPPED: return "data transfer stopped";
        default: return "link change";
    }
}

// Has its own wording, shorter than CommandRun::stateName for a cancelled command.
// IEC104_COMMAND_NONE is not listed and falls to "step".
const char* commandText(uint8_t code) {
    switch (code) {
        case IEC104_COMMAND_QUEUED: return "queued";
        case IEC104_COMMAND_SELECTED: return "selected";
        case IEC104_COMMAND_CONFIRMED: return "confirmed";
        case IEC104_COMMAND_TERMINATED: return "terminated";
        case IEC104_COMMAND_REFUSED: return "refused";
        case IEC104_COMMAND_TIMED_OUT: return "timed out";
        case IEC104_COMMAND_CANCELLED: return "cancelled";
        case IEC104_COMMAND_OUTCOME_UNKNOWN: return "sent, outcome unknown";
        default: return "step";
    }
}

std::string line(const IEC104Event& e, const EventNames& names) {
    const std::string seq = "  #" + std::to_string(e.seq);
    // Handled before anything else, since a gap is described by its count of missed events and not
    // by a station, tag or time.
    if (e.kind == IEC104_EVENT_GAP)
        return "missed " + std::to_string(e.missed) + " events: the monitor fell behind the stream" + seq;
    // The outstation's own time is used only for a value that carries a valid time tag; otherwise
    // the arrival time stands in. The letter after the time tells which it is: t for the time tag,
    // r for arrival.
    const bool tagged = e.kind == IEC104_EVENT_VALUE && e.has_time_tag && !e.time_invalid;
    std::string out = SnapshotFormat::localTime(tagged ? e.time_tag_ms : e.arrival_ms) + (tagged ? " t  " : " r  ");
    const std::string* station = names.station(e.connection);
    out += station ? *station : "connection " + std::to_string(e.connection);
    out += "  ";
    // A link change concerns the whole connection, so the line ends before the tag and value.
    if (e.kind == IEC104_EVENT_LINK) return out + linkText(e.code) + seq;
    const std::string* tag = names.tag(e.host_index);
    out += tag ? *tag + " (IOA " + std::to_string(e.ioa) + ")" : "IOA " + std::to_string(e.ioa) + " (no tag)";
    out += "  " + number(e.value) + "  ";
    // Commands show state and cause number in place of quality and cause text. Cause 0 is left
    // out, as in CommandRun's step lines.
    if (e.kind == IEC104_EVENT_COMMAND) {
        out += std::string("command ") + commandText(e.code);
        if (e.cot != 0) out += " (cause " + std::to_string(e.cot) + (e.negative ? ", negative)" : ")");
        return out + seq;
    }
    const std::string quality = SnapshotFormat::qualityLetters(e.quality);
    out += quality.empty() ? "-" : quality;
    out += "  " + causeText(e.cot);
    // Explains why such a line shows the arrival time although the record may have carried a time
    // tag.
    if (e.time_invalid) out += "  time tag invalid";
    return out + seq;
}

std::string json(const IEC104Event& e, const EventNames& names) {
    std::string out = "{\"kind\":\"";
    out += kindText(e.kind);
    out += '"';
    field(out, "seq", std::to_string(e.seq));
    if (e.kind == IEC104_EVENT_GAP) {
        field(out, "missed", std::to_string(e.missed));
        return out + "}";
    }
    // Link records have no information object behind them, so tag, index, IOA, type, cause and
    // value are null for them.
    const bool object = e.kind == IEC104_EVENT_VALUE || e.kind == IEC104_EVENT_COMMAND;
    field(out, "station", jsonText(names.station(e.connection)));
    field(out, "connection", std::to_string(e.connection));
    field(out, "tag", object ? jsonText(names.tag(e.host_index)) : "null");
    // A negative host index means that the record belongs to no tag; the IOA is still written, so
    // the object can be identified.
    field(out, "index", object && e.host_index >= 0 ? std::to_string(e.host_index) : "null");
    field(out, "ioa", object ? std::to_string(e.ioa) : "null");
    field(out, "type", object ? std::to_string(e.type_id) : "null");
    field(out, "cot", object && e.cot != 0 ? std::to_string(e.cot) : "null");
    field(out, "value", object ? jsonNumber(e.value) : "null");
    field(out, "quality", std::to_string(e.quality));
    // Same condition as in line(), but here both times are given: "time" is null without a valid
    // tag, and "arrival" is written either way.
    const bool tagged = e.kind == IEC104_EVENT_VALUE && e.has_time_tag && !e.time_invalid;
    field(out, "time", tagged ? std::to_string(e.time_tag_ms) : "null");
    field(out, "time_invalid", e.time_invalid ? "true" : "false");
    field(out, "arrival", std::to_string(e.arrival_ms));
    if (e.kind == IEC104_EVENT_LINK) {
        // jsonText takes a pointer to a std::string, so the literal is first copied into a local
        // one.
        const std::string step = linkText(e.code);
        field(out, "link", jsonText(&step));
    }
    if (e.kind == IEC104_EVENT_COMMAND) {
        const std::string step = commandText(e.code);
        field(out, "command", jsonText(&step));
        field(out, "negative", e.negative ? "true" : "false");
    }
    return out + "}";
}

}  // namespace EventFormat
