/*
 * Gathers the notes that arrive during a parse and turns them into one verdict and two renderings,
 * lines of text or a JSON object. finish has to be called after the parse and before result or
 * json, since until then the report counts as rejected. The verdict is worked out anew from the
 * stored notes at each call.
 */
#include "CheckReport.h"

#include <cstdio>

#include "common/JsonString.h"
#include "tags/TagIndex.h"

namespace {

std::string withoutNewline(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// Writes its own leading comma, so it cannot be used for the first member of an object. An absent
// value becomes null instead of being left out, which keeps the set of keys the same for each
// note.
void jsonField(std::string& out, const char* name, const std::string& value, bool present = true) {
    out += ", \"";
    out += name;
    out += "\": ";
    if (present) appendJsonString(out, value);
    else out += "null";
}

const char* resultName(CheckReport::Result r) {
    switch (r) {
        case CheckReport::Result::Clean: return "clean";
        case CheckReport::Result::Rejected: return "rejected";
        case CheckReport::Result::Warnings: return "warnings";
    }
    return "rejected";
}

}  // namespace

void CheckReport::finish(bool accepted, std::size_t connections, std::size_t tags) {
    accepted_ = accepted;
    connections_ = connections;
    tags_ = tags;
}

CheckReport::Result CheckReport::result() const {
    // Rejection outranks the notes. Notes of severity Info alone still give Clean, and thus exit
    // status 0.
    if (!accepted_) return Result::Rejected;
    for (const ConfigNote& n : notes_)
        if (n.severity != ConfigNote::Severity::Info) return Result::Warnings;
    return Result::Clean;
}

std::string CheckReport::text() const {
    std::string out;
    for (const ConfigNote& n : notes_) {
        out += ConfigDiagnostics::format(n, true);
        if (!n.fixedLine.empty()) out += " [the driver writes \"" + withoutNewline(n.fixedLine) + "\"]";
        out += '\n';
    }
    return out;
}

std::string CheckReport::json() const {
    std::string out = "{\"result\": ";
    appendJsonString(out, resultName(result()));
    // This is the same number main returns as the process status.
    out += ", \"exitStatus\": " + std::to_string(static_cast<int>(result()));
    out += ", \"connections\": " + std::to_string(connections_);
    out += ", \"tags\": " + std::to_string(tags_);
    // Stops at MAX_TAGS while the tag count above goes on, so the two differ once there are more
    // tags than indices.
    out += ", \"hostIndices\": " + std::to_string(tags_ < MAX_TAGS ? tags_ : MAX_TAGS);
    out += ", \"notes\": [";
    bool first = true;
    for (const ConfigNote& n : notes_) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += "{\"severity\": ";
        appendJsonString(out, ConfigDiagnostics::severityName(n.severity));
        jsonField(out, "code", n.code);
        jsonField(out, "file", n.file);
        out += ", \"line\": ";
        // Line numbers count from 1; zero or less means that the note belongs to no line.
        out += n.line > 0 ? std::to_string(n.line) : std::string("null");
        out += ", \"masterId\": ";
        out += n.hasMasterId ? std::to_string(n.masterId) : std::string("null");
        jsonField(out, "connection", n.connectionName, n.hasConnectionName);
        jsonField(out, "tag", n.tag, !n.tag.empty());
        jsonField(out, "element", n.element, !n.element.empty());
        jsonField(out, "attribute", n.attribute, !n.attribute.empty());
        jsonField(out, "message", n.text);
        jsonField(out, "driverLine", withoutNewline(n.fixedLine), !n.fixedLine.empty());
        jsonField(out, "text", ConfigDiagnostics::format(n, true));
        out += '}';
    }
    // Without notes the array closes at once as []; otherwise the bracket goes on a line of its
    // own after the last note.
    out += first ? "]}\n" : "\n]}\n";
    return out;
}
