// iec104-check as a user runs it: its report and exit status for a table of
// files, --json, and the command-line habits of every tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/TempFile.h"
#include "support/TestPki.h"

namespace {

// Runs the iec104-check program through the shell on configurations written for each case, and
// compares exit status and output. file() puts each setting on a fixed line, so expected reports
// can quote line numbers; a TempFile holds the text while runCheck runs the tool and returns a
// CheckRun. The tests expect status 0 for a file with nothing worse than notes, 1 for a rejected
// one, 2 for a bad command line and 3 for warnings. A status of -1 means that no exit status could
// be had, and it matches none of these.
struct CheckRun {
    int status = -1;
    std::string out;
};

// Runs the tool with `args` (already quoted for the shell); stdout, and
// stderr after it when `withStderr`.
CheckRun runCheck(const std::string& args, bool withStderr = false) {
    // The tool's path is quoted so that spaces in it survive the shell. Without withStderr the
    // error stream is thrown away, which keeps exact comparisons of the report limited to standard
    // output.
    const std::string command = std::string("'") + IEC104_CHECK_PATH + "' " + args + (withStderr ? " 2>&1" : " 2>/dev/null");
    CheckRun r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    // Reads until the pipe ends before closing it, so the tool can write a report longer than the
    // buffer without being cut off. The length is passed to append because fread adds no
    // terminating zero.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    // The status is that of the shell, which passes on the tool's own. A program that cannot be
    // found shows up as the shell's 127, not as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes keep the shell from expanding anything in the argument. The text must not hold a
// single quote itself, since that would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string file(const std::string& protocol, const std::string& tags, const std::string& network = "<IpAddress>127.0.0.1</IpAddress><Port>2404</Port>") {
    return "<Options>\n"                                                                                     // 1
           "<Version>1</Version>\n"                                                                          // 2
           "<GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel><MaxMasters>2</MaxMasters></GlobalOptions>\n"  // 3
           "<Masters>\n"                                                                                     // 4
           "<MasterConnection masterId=\"1\" name=\"RTU1\">\n"                                               // 5
           "<Network>" + network + "</Network>\n"                                                            // 6
           "<Protocol>" + protocol + "\n"                                                                    // 7
           "<WindowParameters><K>12</K><W>8</W></WindowParameters>\n"                                        // 8
           "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol>\n"                      // 9
           "</MasterConnection>\n"                                                                           // 10
           "</Masters>\n"                                                                                    // 11
           "<Tags>\n" + tags +                                                                               // 12
           "</Tags>\n</Options>\n";
}

// The same text as the default of file(), for cases that add further elements to the network line.
const std::string kNetwork = "<IpAddress>127.0.0.1</IpAddress><Port>2404</Port>";
const std::string kProtocol = "<SlaveAddress>1</SlaveAddress><GiInterval>60</GiInterval>";
const std::string kTag = "<Tag Name=\"A\" Type=\"FI\" masterId=\"1\" IOA=\"100\"/>\n";  // line 13

std::string withMisspeltConnection(std::string text) {
    const std::string end = "</Masters>\n";
    text.insert(text.find(end), "<MasterConection masterId=\"3\" name=\"RTU3\"/>\n");
    return text;
}

TEST(CheckTool, ReportsAndExitStatusForATableOfFiles) {
    // Each case gives the complete output, so an extra or absent line fails as well. Some numbers
    // can be worked out: address 70000 keeps its low 16 bits, 70000 - 65536 = 4464. Host indices
    // count accepted tags from 0, so two tags give 0..1. In the case with typing errors tag B is
    // skipped for its unknown masterId, which leaves one tag and 0..0, while tag A stays with IOA
    // 0.
    const struct {
        const char* label;
        std::string text;
        // Warnings give 3 although the driver starts; notes alone leave it at 0, as the case "only
        // a note" shows.
        int status;
        std::string report;  // %F stands for the file's path
    } cases[] = {
        {"clean", file(kProtocol, kTag), 0, "%F: 1 connection, 1 tag (host indices 0..0): nothing to report\n"},
        {"clean without tags", file(kProtocol, ""), 0, "%F: 1 connection, 0 tags: nothing to report\n"},
        {"rejected", file("<SlaveAddress>one</SlaveAddress><GiInterval>60</GiInterval>", kTag), 1,
         "%F:7: error: MasterConnection masterId=1 name=\"RTU1\", Protocol/SlaveAddress: 'one' is not an integer "
         "[the driver writes \"Invalid SlaveAddress\"]\n"
         "%F: rejected: the driver does not start with this file\n"},
        {"not well-formed", "<Options>\n<Version>\n</Options>\n", 1,
         "%F:3: error: not well-formed XML: the element <Version> opened on line 2 is closed by </Options> on line 3 "
         "[the driver writes \"Failed to load XML: %F\"]\n"
         "%F: rejected: the driver does not start with this file\n"},
        {"warnings", file("<SlaveAddress>70000</SlaveAddress><GiInterval>60</GiInterval>",
                          kTag + "<Tag Name=\"B\" Type=\"FLOAT\" masterId=\"1\" IOA=\"101\"/>\n"),
         3,
         "%F:7: warning: MasterConnection masterId=1 name=\"RTU1\", Protocol/SlaveAddress: 70000 is stored as its "
         "low 16 bits: 4464\n"
         "%F:14: warning: Tag Name=\"B\", MasterConnection masterId=1 name=\"RTU1\", attribute Type: 'FLOAT' is not "
         "one of DI, DIS, DO, DO_S, AI, AIS, FI, DPI, AI11: the tag is DI\n"
         "%F: 1 connection, 2 tags (host indices 0..1): starts with warnings\n"},
        {"never connects", file(kProtocol, kTag, "<IpAddress>rtu1.site</IpAddress><Port>2404</Port>"), 3,
         "%F:6: warning: MasterConnection masterId=1 name=\"RTU1\", Network/IpAddress: 'rtu1.site' is not a dotted "
         "IPv4 address: the connection never connects\n"
         "%F: 1 connection, 1 tag (host indices 0..0): starts with warnings\n"},
        // A misspelt connection (line 11) and attribute (line 14).
        {"typing errors",
         withMisspeltConnection(file(kProtocol, "<Tag Name=\"A\" Type=\"FI\" masterId=\"1\" IAO=\"100\"/>\n"
                                                "<Tag Name=\"B\" Type=\"FI\" masterId=\"3\" IOA=\"1\"/>\n")),
         3,
         "%F:11: warning: Masters: unknown element <MasterConection> (did you mean MasterConnection?): the driver "
         "ignores it and everything in it\n"
         "%F:14: warning: Tag Name=\"A\", attribute IAO: unknown attribute (did you mean IOA?): the driver ignores it\n"
         "%F:14: warning: Tag Name=\"A\", MasterConnection masterId=1 name=\"RTU1\", attribute IOA: the attribute is "
         "missing (there is IAO: did you mean IOA?): IOA 0\n"
         "%F:15: warning: Tag Name=\"B\", attribute masterId: masterId '3', and no MasterConnection has masterId 3 "
         "(the <MasterConection> on line 11 has masterId 3: did you mean MasterConnection?): the tag is skipped\n"
         "%F: 1 connection, 1 tag (host indices 0..0): starts with warnings\n"},
        {"redundant paths", file(kProtocol, kTag, kNetwork + "<Redundant IpAddress=\"127.0.0.2\" Port=\"2404\"/>"), 0,
         "%F: 1 connection, 1 tag (host indices 0..0): nothing to report\n"},
        {"a redundant path without a port",
         file(kProtocol, kTag, kNetwork + "<Redundant IpAddress=\"127.0.0.2\" Port=\"70000\"/>"), 1,
         "%F:6: error: MasterConnection masterId=1 name=\"RTU1\", Network/Redundant: attribute Port: '70000' is not a "
         "port number from 1 to 65535 [the driver writes \"Invalid Redundant path\"]\n"
         "%F: rejected: the driver does not start with this file\n"},
        {"four redundant paths",
         file(kProtocol, kTag,
              kNetwork + "<Redundant IpAddress=\"127.0.0.2\" Port=\"1\"/><Redundant IpAddress=\"127.0.0.2\" Port=\"2\"/>"
                         "<Redundant IpAddress=\"127.0.0.2\" Port=\"3\"/><Redundant IpAddress=\"127.0.0.2\" Port=\"4\"/>"),
         1,
         "%F:6: error: MasterConnection masterId=1 name=\"RTU1\", Network/Redundant: more than three <Redundant> "
         "paths: a connection has at most four paths [the driver writes \"Invalid Redundant path\"]\n"
         "%F: rejected: the driver does not start with this file\n"},
        {"only a note", file("<SlaveAddress>65535</SlaveAddress><GiInterval>60</GiInterval>", kTag), 0,
         "%F:7: note: MasterConnection masterId=1 name=\"RTU1\", Protocol/SlaveAddress: 65535 is the global "
         "address: ASDUs of every common address are accepted\n"
         "%F: 1 connection, 1 tag (host indices 0..0): nothing to report\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFile f(c.text);
        const CheckRun r = runCheck(quoted(f.path()));
        std::string want = c.report;
        // The path is known only at run time, and a report can hold %F several times. The search
        // restarts from the beginning after each replacement, so it ends only because the path
        // itself contains no %F.
        for (auto at = want.find("%F"); at != std::string::npos; at = want.find("%F")) want.replace(at, 2, f.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, want);
    }
}

// The readers of the command and <Tls> settings report through the same
// sink: the check lists what they find beside the parser's own findings.
TEST(CheckTool, CommandAndTlsSettingsAreReportedToo) {
    TempFile f(file(kProtocol, kTag + "<Tag Name=\"K\" Type=\"DO\" masterId=\"1\" IOA=\"300\" Command=\"C_XX\"/>\n",
                    "<IpAddress>127.0.0.1</IpAddress><Port>2404</Port><Tls MinVersion=\"1.0\"/>"));
    const CheckRun r = runCheck(quoted(f.path()));
    EXPECT_EQ(r.status, 3);
    // Only the start of the line is compared, up to the rejected value; the wording after it is
    // left open.
    EXPECT_NE(r.out.find(f.path() + ":6: warning: MasterConnection masterId=1 name=\"RTU1\", Network/Tls attribute "
                                    "MinVersion: '1.0'"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(f.path() + ":14: warning: Tag Name=\"K\", MasterConnection masterId=1 name=\"RTU1\", "
                                    "attribute Command: 'C_XX'"),
              std::string::npos)
        << r.out;
}

TEST(CheckTool, CommandTagsOfABroadcastAddressAreReported) {
    TempFile f(file("<SlaveAddress>65535</SlaveAddress><GiInterval>60</GiInterval>",
                    kTag + "<Tag Name=\"K\" Type=\"DO\" masterId=\"1\" IOA=\"300\" Command=\"C_SC_NA_1\"/>\n"));
    const CheckRun r = runCheck(quoted(f.path()));
    EXPECT_NE(r.out.find(f.path() + ":14: warning: Tag Name=\"K\", MasterConnection masterId=1 name=\"RTU1\", "
                                    "attribute Command: 'C_SC_NA_1' would go to the broadcast address 65535"),
              std::string::npos)
        << r.out;
}

// The TLS files, loaded with the driver's own code: each case is a <Tls>
// element and the one warning or note the check gives for it (none for
// files that work).
TEST(CheckTool, TlsFilesAreLoadedAndTheirProblemsNamed) {
    // The certificates are made afresh in each run, because their validity is measured against the
    // current time. The offsets below are seconds from now, negative ones in the past.
    TestPki pki;
    TestPki::CertOptions caOptions;
    caOptions.commonName = "Site CA";
    caOptions.ca = true;
    caOptions.notAfterSec = 400L * 86400;  // far from its end: no note
    const TestPki::Identity& ca = pki.issue("ca", caOptions);
    // This one set of options is changed step by step, and each certificate gets the values it has
    // at that moment. The order of the assignments and the issue calls therefore matters.
    TestPki::CertOptions own;
    own.commonName = "master";
    own.notAfterSec = 400L * 86400;
    const TestPki::Identity& master = pki.issue("master", own, &ca);
    // Issued by the same CA under the same name as master but with its own key, so pairing
    // master's certificate with this key gives a mismatch and nothing else.
    const TestPki::Identity& other = pki.issue("other", own, &ca);
    // Ended a minute ago, which is enough to count as expired.
    own.notAfterSec = -60;
    const TestPki::Identity& expired = pki.issue("expired", own, &ca);
    // Valid from one hour ahead until one day ahead. Although the end is near, the check is
    // expected to report only that the certificate is not valid yet.
    own.notAfterSec = 86400;
    own.notBeforeSec = 3600;
    const TestPki::Identity& early = pki.issue("early", own, &ca);
    // Moved back into the past first; otherwise the next certificate would be not yet valid
    // instead of merely near its end.
    own.notBeforeSec = -3600;
    // Ten days are expected to bring the note about the near end, while the 400 days of the other
    // certificates are not.
    own.notAfterSec = 10 * 86400;
    const TestPki::Identity& soon = pki.issue("soon", own, &ca);
    caOptions.notAfterSec = -60;
    // Only the new CA is expired. The first one was issued before the options changed and keeps
    // its 400 days.
    const TestPki::Identity& oldCa = pki.issue("old-ca", caOptions);
    // A copy of master's key under another name, so that opening up its mode does not disturb the
    // cases that use the original.
    const std::string loose = pki.file("loose.key", "");
    {
        std::ifstream in(master.keyPath);
        // The temporary output stream is closed at the end of this statement, so the copy is
        // complete before the tool reads it.
        std::ofstream(loose) << in.rdbuf();
    }
    // Set explicitly, so that the result does not depend on the umask of the user running the
    // tests.
    chmod(loose.c_str(), 0644);
    // Readable but without a certificate, to tell this problem apart from a file that does not
    // exist.
    const std::string junk = pki.file("junk.pem", "not a certificate\n");

    // Builds the <Tls> element. Without a certificate the key argument is ignored too, so CertFile
    // and KeyFile appear together or not at all.
    auto tls = [](const std::string& caFile, const std::string& cert = "", const std::string& key = "") {
        std::string t = "<Tls CaFile=\"" + caFile + "\"";
        if (!cert.empty()) t += " CertFile=\"" + cert + "\" KeyFile=\"" + key + "\"";
        return t + "/>";
    };
    const struct {
        const char* label;
        std::string tls;
        const char* code;  // nullptr: nothing to report
        // For the validity cases the text stops before the date, which differs from run to run.
        std::string message;
    } cases[] = {
        {"files that work", tls(ca.certPath, master.certPath, master.keyPath), nullptr, ""},
        {"missing CaFile", tls(pki.dir() + "/none.pem"), "tls-files",
         "CaFile '" + pki.dir() + "/none.pem' cannot be read: No such file or directory: the connection stays down"},
        {"CaFile not PEM", tls(junk), "tls-files", "CaFile '" + junk + "' holds no usable certificate"},
        {"key of another certificate", tls(ca.certPath, master.certPath, other.keyPath), "tls-files",
         "KeyFile '" + other.keyPath + "' does not match CertFile '" + master.certPath + "'"},
        {"expired certificate", tls(ca.certPath, expired.certPath, expired.keyPath), "tls-expired",
         "'" + expired.certPath + "': the certificate /CN=master expired on "},
        {"certificate not yet valid", tls(ca.certPath, early.certPath, early.keyPath), "tls-not-yet-valid",
         "'" + early.certPath + "': the certificate /CN=master is valid only from "},
        {"certificate near its end", tls(ca.certPath, soon.certPath, soon.keyPath), "tls-expires-soon",
         "'" + soon.certPath + "': the certificate /CN=master expires on "},
        {"expired CA", tls(oldCa.certPath), "tls-expired",
         "'" + oldCa.certPath + "': the certificate /CN=Site CA expired on "},
        {"key others may read", tls(ca.certPath, master.certPath, loose), "tls-key-readable",
         "'" + loose + "' can be read by group or others (mode 0644): allow only its owner (chmod 600)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFile f(file(kProtocol, kTag, "<IpAddress>127.0.0.1</IpAddress><Port>2404</Port>" + c.tls));
        // The JSON form is used because it names the code of each finding, which the plain report
        // lines do not show.
        const CheckRun r = runCheck("--json " + quoted(f.path()));
        // Counts the findings whose code begins with "tls-", so findings of other kinds do not
        // disturb the count. Each search starts one character after the last hit, otherwise it
        // would find the same one forever.
        const auto tlsNotes = [&r] {
            std::size_t n = 0;
            for (auto at = r.out.find("\"code\": \"tls-"); at != std::string::npos; at = r.out.find("\"code\": \"tls-", at + 1)) ++n;
            return n;
        }();
        if (c.code == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(tlsNotes, 0u) << r.out;
            continue;
        }
        // Exactly one: a single problem must not bring a second TLS finding with it, for example
        // an expired certificate that is also called a mismatch.
        EXPECT_EQ(tlsNotes, 1u) << r.out;
        EXPECT_NE(r.out.find(std::string("\"code\": \"") + c.code + "\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"line\": 6"), std::string::npos) << r.out;
        // A note alone leaves the file clean; the others are warnings.
        EXPECT_EQ(r.status, std::string(c.code) == "tls-expires-soon" ? 0 : 3) << r.out;
    }
}

// The field settings in force are notes (the file starts as clean); a
// window or timer applied is no longer "read but not used".
TEST(CheckTool, FieldSettingsInForceAreNoted) {
    std::string text = file(kProtocol + "<TimeBase>UTC</TimeBase><GroupInterrogation group=\"3\" interval=\"0\"/>", kTag,
                            "<Host>rtu1.site</Host><Port>2404</Port>");
    text.replace(text.find("<WindowParameters><K>12</K><W>8</W>"), 35, "<WindowParameters Apply=\"1\"><K>9</K><W>3</W>");
    TempFile f(text);
    const CheckRun r = runCheck(quoted(f.path()));
    auto at = [&](const char* line) { return f.path() + ":" + line + ": note: MasterConnection masterId=1 name=\"RTU1\", "; };
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, at("6") + "Network/Host: 'rtu1.site' is resolved on every connection attempt, every address tried in order\n" +
                         at("8") + "Protocol/WindowParameters: applied: at most 9 unacknowledged I-frames sent, an "
                                   "acknowledgement after 3 received\n" +
                         at("7") + "Protocol/TimeBase: time tags received and sent are UTC\n" + at("7") +
                         "Protocol/GroupInterrogation: group 3 (QOI 23) is interrogated when data transfer starts\n" +
                         f.path() + ": 1 connection, 1 tag (host indices 0..0): nothing to report\n");
}

TEST(CheckTool, AMissingFileIsRejectedWithTheSystemsReason) {
    // The test needs this path not to exist. The report carries no line number, as nothing was
    // read.
    const CheckRun r = runCheck("/tmp/iec104-check-no-such-file.xml");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "/tmp/iec104-check-no-such-file.xml: error: cannot open the file: No such file or directory [the driver "
              "writes \"Failed to load XML: /tmp/iec104-check-no-such-file.xml\"]\n"
              "/tmp/iec104-check-no-such-file.xml: rejected: the driver does not start with this file\n");
}

TEST(CheckTool, JsonCarriesEveryFieldOfANote) {
    // The second tag repeats IOA 100 of tag A and is refused. The file lists two tags, but the
    // counts below show 1 tag and 1 host index.
    TempFile f(file(kProtocol, kTag + "<Tag Name=\"C\" Type=\"FI\" masterId=\"1\" IOA=\"100\"/>\n"));
    const CheckRun r = runCheck("--json " + quoted(f.path()));
    EXPECT_EQ(r.status, 3);
    // Fields that do not apply, here element and driverLine, are written as null rather than left
    // out, so a reader finds the same keys in each note. The text field repeats the plain report
    // line, with its inner quotes escaped.
    EXPECT_EQ(r.out, "{\"result\": \"warnings\", \"exitStatus\": 3, \"connections\": 1, \"tags\": 1, \"hostIndices\": 1, "
                     "\"notes\": [\n"
                     "  {\"severity\": \"warning\", \"code\": \"tag-refused\", \"file\": \"" + f.path() +
                         "\", \"line\": 14, \"masterId\": 1, \"connection\": \"RTU1\", \"tag\": \"C\", \"element\": null, "
                         "\"attribute\": \"IOA\", \"message\": \"IOA 100 is already used by Tag Name=\\\"A\\\" of this "
                         "connection: the tag is refused\", \"driverLine\": null, \"text\": \"" + f.path() +
                         ":14: warning: Tag Name=\\\"C\\\", MasterConnection masterId=1 name=\\\"RTU1\\\", attribute "
                         "IOA: IOA 100 is already used by Tag Name=\\\"A\\\" of this connection: the tag is refused\"}\n"
                         "]}\n");
    // A file that cannot be opened still gives a JSON object, with zero counts and the same exit
    // status as in plain form.
    const CheckRun rejected = runCheck("--json /tmp/iec104-check-no-such-file.xml");
    EXPECT_EQ(rejected.status, 1);
    EXPECT_NE(rejected.out.find("{\"result\": \"rejected\", \"exitStatus\": 1, \"connections\": 0, \"tags\": 0"),
              std::string::npos)
        << rejected.out;
    // The counterpart of the null above: for a rejected file driverLine holds the line the driver
    // would write.
    EXPECT_NE(rejected.out.find("\"driverLine\": \"Failed to load XML: /tmp/iec104-check-no-such-file.xml\""),
              std::string::npos)
        << rejected.out;
}

TEST(CheckTool, VersionHelpAndBadCommandLines) {
    const CheckRun version = runCheck("--version");
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can only match at the very start, so this means "begins with". The
    // version after the name is left open.
    EXPECT_EQ(version.out.rfind("iec104-check ", 0), 0u) << version.out;
    const CheckRun help = runCheck("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: iec104-check [--json] FILE\n", 0), 0u) << help.out;
    // An unknown option, no file at all, and two files where one is expected.
    for (const char* bad : {"--bogus x.xml", "", "a.xml b.xml"}) {
        SCOPED_TRACE(bad);
        // The error stream is included here, so the test sees the complaint whichever stream it
        // goes to.
        const CheckRun r = runCheck(bad, true);
        EXPECT_EQ(r.status, 2);
        // The leading line break requires the hint to stand on a line of its own after the
        // message, which itself must begin with the tool's name.
        EXPECT_NE(r.out.find("\nTry 'iec104-check --help'.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind("iec104-check: ", 0), 0u) << r.out;
    }
}

}  // namespace
