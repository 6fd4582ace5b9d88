// The parser's side of ConfigDiagnostics: knows the file, the connection
// being read and the sink, and builds the notes (see ConfigDiagnostics.h).
#pragma once

#include <string>

#include "config/ConfigDiagnostics.h"
#include "config/ConfigNote.h"

class ConfigReporter {
public:
    ConfigReporter(const std::string& file, ConfigDiagnostics& sink) : file_(file), sink_(sink) {}

    bool wantsSilentNotes() const { return sink_.wantsSilentNotes(); }

    // The <MasterConnection> that following notes belong to; what is not yet
    // known (a missing masterId) is left out of the notes.
    void enterConnection(bool hasMasterId, int masterId, const char* name);
    void leaveConnection();
    bool inConnection() const { return connection_; }

    // The file is rejected: `fixedLine` (exact, with its newline) and one
    // detail line on standard error.
    void reject(const std::string& fixedLine, const char* code, int line, const std::string& element,
                const std::string& attribute, const std::string& text);
    // A note of the current connection (or of the file, outside one),
    // after `fixedLine` when the driver has a line of its own for it.
    void note(ConfigNote::Severity severity, ConfigNote::Shown shown, const char* code, int line,
              const std::string& element, const std::string& attribute, const std::string& text,
              const std::string& fixedLine = std::string());
    // A note of one <Tag>, naming the connection set by setTagConnection (if any).
    void tagNote(ConfigNote::Severity severity, ConfigNote::Shown shown, const char* code, int line,
                 const std::string& tag, const std::string& element, const std::string& attribute,
                 const std::string& text);
    // The connection a following tagNote names (a tag's masterId, with the
    // connection's name once found; `name` must outlive those notes, it is
    // not copied: this runs for every tag); cleared by clearTagConnection.
    void setTagConnection(int masterId, const std::string* name);
    void clearTagConnection() { tagConnection_ = false; }

private:
    ConfigNote base(ConfigNote::Severity severity, ConfigNote::Shown shown, const char* code, int line) const;

    const std::string& file_;
    ConfigDiagnostics& sink_;
    bool connection_ = false;
    bool hasMasterId_ = false;
    int masterId_ = 0;
    bool hasName_ = false;
    std::string name_;
    bool tagConnection_ = false;
    int tagMasterId_ = 0;
    const std::string* tagName_ = nullptr;
};
