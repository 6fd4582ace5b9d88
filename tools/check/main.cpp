// iec104-check: what the driver would make of a configuration file.
#include <cstdio>
#include <ctime>
#include <string>

#include "CheckOptions.h"
#include "CheckReport.h"
#include "CheckTls.h"
#include "config/MasterConfigParser.h"
#include "iec104/Version.h"
#include "log/Logger.h"
#include "tags/TagIndex.h"

int main(int argc, char** argv) {
    CheckOptions options;
    std::string error;
    // A command line that cannot be parsed ends with status 2 and its message on standard error,
    // so standard output stays empty for a caller reading the report.
    if (!options.parse(argc, argv, error)) {
        std::fprintf(stderr, "iec104-check: %s\nTry 'iec104-check --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(CheckOptions::usage(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("iec104-check %s\n", IEC104_VERSION);
        return 0;
    }

    // The tag manager's own log lines (one per tag) are not what this tool
    // reports; its refusals arrive as notes.
    Logger::setLevel(Logger::ERROR);
    // Collects from both sources: the parser's notes come first, then those of the TLS check,
    // which needs a parsed configuration and is skipped without one.
    CheckReport report;
    const auto config = MasterConfigParser::parseFromFile(options.file, report);
    if (config) CheckTls::report(*config, options.file, report, std::time(nullptr));
    report.finish(config != nullptr, config ? config->masters.size() : 0, config ? g_tagIndex.size() : 0);

    const CheckReport::Result result = report.result();
    if (options.json) {
        std::fputs(report.json().c_str(), stdout);
    } else {
        std::fputs(report.text().c_str(), stdout);
        if (result == CheckReport::Result::Rejected) {
            std::printf("%s: rejected: the driver does not start with this file\n", options.file.c_str());
        } else {
            // config is dereferenced from here on without a test, so this branch relies on the
            // result being Rejected whenever finish() was told that there is no configuration.
            const std::size_t tags = g_tagIndex.size();
            std::printf("%s: %zu connection%s, %zu tag%s", options.file.c_str(), config->masters.size(),
                        config->masters.size() == 1 ? "" : "s", tags, tags == 1 ? "" : "s");
            // Indices start at 0, so 5 tags print as 0..4, and MAX_TAGS caps the range. The test
            // for zero keeps the unsigned subtraction from wrapping.
            if (tags > 0) std::printf(" (host indices 0..%zu)", (tags < MAX_TAGS ? tags : MAX_TAGS) - 1);
            std::printf(": %s\n", result == CheckReport::Result::Clean ? "nothing to report" : "starts with warnings");
        }
    }
    // The enumerator's number is the exit status, so renumbering CheckReport::Result changes what
    // calling scripts see.
    return static_cast<int>(result);
}
