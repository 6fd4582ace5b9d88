/*
 * Builds notes from the place the parser has reached and hands each to the sink at once. Two
 * separate contexts exist: enterConnection and leaveConnection frame the notes made by reject and
 * note, while setTagConnection and clearTagConnection serve tagNote alone. The caller must keep
 * both up to date, or a note names the wrong connection.
 */
#include "config/ConfigReporter.h"

void ConfigReporter::enterConnection(bool hasMasterId, int masterId, const char* name) {
    connection_ = true;
    hasMasterId_ = hasMasterId;
    masterId_ = masterId;
    // A null name is remembered as unknown, which differs from an empty name: only the latter is
    // printed as name="".
    hasName_ = name != nullptr;
    name_ = name ? name : "";
}

void ConfigReporter::leaveConnection() {
    // masterId_ keeps its old number, which is harmless because notes copy it only while
    // connection_ is set.
    connection_ = false;
    hasMasterId_ = false;
    hasName_ = false;
    name_.clear();
}

ConfigNote ConfigReporter::base(ConfigNote::Severity severity, ConfigNote::Shown shown, const char* code,
                                int line) const {
    ConfigNote n;
    n.severity = severity;
    n.shown = shown;
    n.code = code;
    n.file = file_;
    n.line = line;
    return n;
}

// Only builds and delivers the note, with severity Error; it does not stop anything, so the caller
// has to return after it.
void ConfigReporter::reject(const std::string& fixedLine, const char* code, int line, const std::string& element,
                            const std::string& attribute, const std::string& text) {
    ConfigNote n = base(ConfigNote::Severity::Error, ConfigNote::Shown::Stderr, code, line);
    if (connection_) {
        n.hasMasterId = hasMasterId_;
        n.masterId = masterId_;
        n.hasConnectionName = hasName_;
        n.connectionName = name_;
    }
    n.element = element;
    n.attribute = attribute;
    n.text = text;
    n.fixedLine = fixedLine;
    sink_.note(n);
}

void ConfigReporter::note(ConfigNote::Severity severity, ConfigNote::Shown shown, const char* code, int line,
                          const std::string& element, const std::string& attribute, const std::string& text,
                          const std::string& fixedLine) {
    ConfigNote n = base(severity, shown, code, line);
    n.fixedLine = fixedLine;
    if (connection_) {
        n.hasMasterId = hasMasterId_;
        n.masterId = masterId_;
        n.hasConnectionName = hasName_;
        n.connectionName = name_;
    }
    n.element = element;
    n.attribute = attribute;
    n.text = text;
    sink_.note(n);
}

void ConfigReporter::setTagConnection(int masterId, const std::string* name) {
    tagConnection_ = true;
    tagMasterId_ = masterId;
    // Keeps the pointer. The string is read again at each tagNote, so it must stay in place until
    // the connection is cleared or replaced.
    tagName_ = name;
}

void ConfigReporter::tagNote(ConfigNote::Severity severity, ConfigNote::Shown shown, const char* code, int line,
                             const std::string& tag, const std::string& element, const std::string& attribute,
                             const std::string& text) {
    ConfigNote n = base(severity, shown, code, line);
    n.tag = tag;
    // connection_ is not consulted here: tags are read after the connections, so their owner comes
    // from setTagConnection.
    if (tagConnection_) {
        n.hasMasterId = true;
        n.masterId = tagMasterId_;
        n.hasConnectionName = tagName_ != nullptr;
        if (tagName_) n.connectionName = *tagName_;
    }
    n.element = element;
    n.attribute = attribute;
    n.text = text;
    sink_.note(n);
}
