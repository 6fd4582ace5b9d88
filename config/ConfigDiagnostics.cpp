/*
 * Formats a configuration finding as one line and gives the driver its own sink for such lines.
 * The sink writes a note's fixed line first, then sends the formatted detail to standard error, to
 * the logger or nowhere, as the note asks.
 */
#include "config/ConfigDiagnostics.h"

#include <cstdio>

#include "log/Logger.h"

namespace {

class DriverDiagnostics final : public ConfigDiagnostics {
public:
    void note(const ConfigNote& n) override {
        // Written as raw bytes without an added newline, because fixedLine carries its own.
        if (!n.fixedLine.empty()) std::fwrite(n.fixedLine.data(), 1, n.fixedLine.size(), stderr);
        switch (n.shown) {
            case ConfigNote::Shown::Stderr: {
                std::string line = format(n);
                line += '\n';
                std::fwrite(line.data(), 1, line.size(), stderr);
                break;
            }
            // The detail goes in as an argument, not as the format, since text quoted from the
            // file may hold percent signs.
            case ConfigNote::Shown::LogError: Logger::log(Logger::ERROR, "%s", format(n).c_str()); break;
            case ConfigNote::Shown::Nowhere: break;
        }
    }
};

}  // namespace

const char* ConfigDiagnostics::severityName(ConfigNote::Severity severity) {
    switch (severity) {
        case ConfigNote::Severity::Error: return "error";
        case ConfigNote::Severity::Warning: return "warning";
        case ConfigNote::Severity::Info: return "note";
    }
    return "note";
}

std::string ConfigDiagnostics::format(const ConfigNote& n, bool severity) {
    std::string s = n.file;
    if (n.line > 0) s += ':' + std::to_string(n.line);
    s += ": ";
    if (severity) {
        s += severityName(n.severity);
        s += ": ";
    }
    std::string where;
    auto add = [&where](const std::string& part) {
        if (part.empty()) return;
        if (!where.empty()) where += ", ";
        where += part;
    };
    if (!n.tag.empty()) add("Tag Name=\"" + n.tag + "\"");
    if (n.hasMasterId || n.hasConnectionName) {
        std::string c = "MasterConnection";
        if (n.hasMasterId) c += " masterId=" + std::to_string(n.masterId);
        if (n.hasConnectionName) c += " name=\"" + n.connectionName + "\"";
        add(c);
    }
    std::string item = n.element;
    if (!n.attribute.empty()) item += (item.empty() ? "attribute " : " attribute ") + n.attribute;
    add(item);
    if (!where.empty()) s += where + ": ";
    s += n.text;
    return s;
}

ConfigDiagnostics& ConfigDiagnostics::driverDefault() {
    // Built on the first call and shared by later ones; it holds no state of its own.
    static DriverDiagnostics sink;
    return sink;
}
