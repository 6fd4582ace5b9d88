// Where the configuration parser sends what it finds (ConfigNote).
//
// The parser hands every note to a sink. The driver's sink
// (ConfigDiagnostics::driverDefault) writes exactly the lines the driver
// has always written (ConfigNote::fixedLine) and after each one the detail
// line saying where and why; notes marked Shown::Nowhere (silent
// conversions and skips) it does not even ask for (wantsSilentNotes).
// The check tool's sink collects every note and reports them all.
//
// Code that reads more of the file (new elements, new attributes) reports
// through ConfigReporter, which knows the file, the current connection and
// the sink:
//
//   if (!valid)  // a problem the driver shows: one stderr line naming the tag
//       reporter.tagNote(ConfigNote::Severity::Warning, ConfigNote::Shown::Stderr, "tag-skipped",
//                        tagElement->GetLineNum(), tagName, "", "IOA", "... the tag is skipped");
//   if (reporter.wantsSilentNotes())  // a silent conversion: for the check tool only
//       reporter.note(...);
#pragma once

#include <string>

#include "config/ConfigNote.h"

class ConfigDiagnostics {
public:
    virtual ~ConfigDiagnostics() = default;
    virtual void note(const ConfigNote& note) = 0;
    // false: the parser need not build notes that are shown nowhere.
    virtual bool wantsSilentNotes() const { return false; }

    // The detail line of a note, without newline:
    //   FILE:LINE: MasterConnection masterId=1 name="RTU1", Protocol/Timers/T2: 'ten' is not an integer
    // (": LINE" is left out when there is no line). With `severity`, the
    // words "error", "warning" or "note" follow the location, as a compiler writes them.
    static std::string format(const ConfigNote& note, bool severity = false);
    static const char* severityName(ConfigNote::Severity severity);

    // The driver's sink: fixed lines and Shown::Stderr details on standard
    // error, Shown::LogError details through the logger at ERROR.
    static ConfigDiagnostics& driverDefault();
};
