// One finding of the configuration parser: a rejection of the file, a value
// converted or ignored, a tag skipped or refused. Sinks (ConfigDiagnostics)
// receive it; ConfigDiagnostics::format turns it into one line.
#pragma once

#include <string>

struct ConfigNote {
    enum class Severity {
        Error,    // the file is rejected; the driver does not start
        Warning,  // the file starts, but something in it does not take effect as written
        Info,     // worth knowing, changes nothing
    };
    // Where the driver itself shows the note when it parses with its default
    // sink; the check tool shows every note whatever this says.
    enum class Shown {
        Stderr,    // one detail line on standard error (after `fixedLine`, if any)
        LogError,  // one ERROR line through the logger (after a line the tag manager logged)
        Nowhere,   // a silent conversion or skip: only a checking sink reports it
    };

    Severity severity = Severity::Warning;
    Shown shown = Shown::Nowhere;
    // Stable identifier of the kind of finding, for tools ("xml-error", "truncated", "tag-skipped", ...).
    const char* code = "";
    std::string file;  // the path as given to the parser
    int line = 0;      // line in the file; 0 when there is none (a file that cannot be read)
    // The <MasterConnection> it belongs to, as far as it is known.
    bool hasMasterId = false;
    int masterId = 0;
    bool hasConnectionName = false;
    std::string connectionName;
    std::string tag;        // Name of the <Tag>, empty for other elements
    std::string element;    // element path at fault below its connection or tag ("Protocol/Timers/T2"), may be empty
    std::string attribute;  // attribute at fault, empty for element text
    std::string text;       // what is wrong and what the driver does about it
    // The line the driver writes for this finding before the detail, exactly,
    // newline included ("Invalid Timers\n"); empty when there is none.
    std::string fixedLine;
};
