// Every rejection of a configuration file: the driver's fixed line exactly,
// then the one detail line saying where (file, line, connection, element or
// attribute) and why. Plus the notes only a checking sink receives, and the
// <DriverLogLevel> element.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigDiagnostics.h"
#include "config/MasterConfigParser.h"
#include "log/Logger.h"
#include "support/CaptureFd.h"
#include "support/TempFile.h"

namespace {

// One line per element, so each case knows its line numbers.
const std::string kBase =
    "<?xml version=\"1.0\"?>\n"                                            // 1
    "<Options>\n"                                                          // 2
    "  <Version>1.0</Version>\n"                                           // 3
    "  <GlobalOptions>\n"                                                  // 4
    "    <PhysicalLayer>1</PhysicalLayer>\n"                               // 5
    "    <LogLevel>0</LogLevel>\n"                                         // 6
    "    <MaxMasters>4</MaxMasters>\n"                                     // 7
    "  </GlobalOptions>\n"                                                 // 8
    "  <Masters>\n"                                                        // 9
    "    <MasterConnection masterId=\"1\" name=\"RTU1\">\n"                // 10
    "      <Network>\n"                                                    // 11
    "        <IpAddress>127.0.0.1</IpAddress>\n"                           // 12
    "        <Port>2404</Port>\n"                                          // 13
    "      </Network>\n"                                                   // 14
    "      <Protocol>\n"                                                   // 15
    "        <SlaveAddress>1</SlaveAddress>\n"                             // 16
    "        <GiInterval>60</GiInterval>\n"                                // 17
    "        <WindowParameters><K>12</K><W>8</W></WindowParameters>\n"     // 18
    "        <Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>\n"  // 19
    "      </Protocol>\n"                                                  // 20
    "    </MasterConnection>\n"                                            // 21
    "  </Masters>\n"                                                       // 22
    "  <Tags>\n"                                                           // 23
    "    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"       // 24
    "  </Tags>\n"                                                          // 25
    "</Options>\n";                                                        // 26

// kBase with each `from` replaced by its `to` (first occurrence).
std::string edited(const std::vector<std::pair<std::string, std::string>>& edits) {
    // Works on a copy, and applies the edits in order, so a later edit searches the text the
    // earlier ones left. Callers that delete a whole line put "\n" in its place, which keeps the
    // line numbers noted beside kBase valid for everything below it.
    std::string s = kBase;
    for (const auto& [from, to] : edits) {
        const auto at = s.find(from);
        // A search text that no longer matches would leave the base file intact and let a case
        // test nothing, so it counts as a failure. It is the non-fatal kind because the fatal
        // checks cannot be used in a function that returns a value.
        if (at == std::string::npos) ADD_FAILURE() << "no '" << from << "' in the base file";
        else s.replace(at, from.size(), to);
    }
    return s;
}

// How a message names the connection once both its attributes have been read. Cases where masterId
// or name itself is at fault spell out the shorter form.
const std::string kConn = "MasterConnection masterId=1 name=\"RTU1\"";

// One broken file and the two messages it must cause. The expected output is fixedLine, then the
// path, detail and a newline.
struct RejectCase {
    // Shown when the row fails; the file's text would be too long for that.
    const char* label;
    std::string text;
    // Carries its own newline, and holds %PATH% where the message names the file, as the path is
    // unknown until the temporary file exists.
    std::string fixedLine;
    std::string detail;  // after "PATH"; %PATH% stands for the path
};

std::vector<RejectCase> rejectCases() {
    // Rows that rename an element change its start and end tag together; changing one alone would
    // end in the "not well-formed" message before the name is looked at. The last row gives the
    // second connection a full copy of the first one's settings, cut out of kBase, so that the
    // count against MaxMasters is the sole thing wrong with the file.
    return {
        {"empty file", "", "Failed to load XML: %PATH%\n", ": the file is empty"},
        {"blanks only", "  \n\n", "Failed to load XML: %PATH%\n", ": the file holds no XML element"},
        {"mismatched end tag", edited({{"      </Network>", "      </Netw>"}}), "Failed to load XML: %PATH%\n",
         ":14: not well-formed XML: the element <Network> opened on line 11 is closed by </Netw> on line 14"},
        {"unclosed root", "<Options>\n<Version>1</Version>\n", "Failed to load XML: %PATH%\n",
         ":1: not well-formed XML: the element <Options> opened on line 1 is not closed before the file ends (line 2)"},
        {"end tag twice", edited({{"<Version>1.0</Version>", "<Version>1.0</Version></Version>"}}),
         "Failed to load XML: %PATH%\n",
         ":3: not well-formed XML: the element <Options> opened on line 2 is closed by </Version> on line 3"},
        {"comment never closed", edited({{"  <Tags>", "  <!-- <Tags>"}}), "Failed to load XML: %PATH%\n",
         ":23: not well-formed XML: the comment opened on line 23 is never closed with -->"},
        {"tag never closed", "<Options>\n<Version\n", "Failed to load XML: %PATH%\n",
         ":2: not well-formed XML: the tag <Version> on line 2 is never closed with >"},
        {"attribute without quotes", edited({{"IOA=\"100\"", "IOA=100"}}), "Failed to load XML: %PATH%\n",
         ":24: not well-formed XML: an attribute on line 24 is not written as name=\"value\""},
        {"other root", "<?xml version=\"1.0\"?>\n<Config/>\n", "Missing <Options>\n",
         ":2: the root element is <Config>, expected <Options>"},
        {"no Version", edited({{"  <Version>1.0</Version>\n", "\n"}}), "Missing <Version>\n",
         ":2: Options: no <Version> element"},
        {"empty Version", edited({{"<Version>1.0</Version>", "<Version></Version>"}}), "Missing <Version>\n",
         ":3: Version: the element is empty"},
        {"GlobalOptions in lower case", edited({{"<GlobalOptions>", "<globaloptions>"}, {"</GlobalOptions>", "</globaloptions>"}}),
         "Missing <GlobalOptions>\n",
         ":2: Options: no <GlobalOptions> element (there is 'globaloptions': names are case-sensitive)"},
        {"LogLevel not a number", edited({{"<LogLevel>0<", "<LogLevel>debug<"}}), "Invalid GlobalOptions\n",
         ":6: GlobalOptions/LogLevel: 'debug' is not an integer"},
        {"MaxMasters missing", edited({{"    <MaxMasters>4</MaxMasters>\n", "\n"}}), "Invalid GlobalOptions\n",
         ":4: GlobalOptions: no <MaxMasters> element"},
        {"PhysicalLayer past 32 bits", edited({{"<PhysicalLayer>1<", "<PhysicalLayer>2147483648<"}}),
         "Invalid GlobalOptions\n", ":5: GlobalOptions/PhysicalLayer: '2147483648' does not fit in 32 bits"},
        {"no Masters", edited({{"<Masters>", "<Master>"}, {"</Masters>", "</Master>"}}), "Missing <Masters>\n",
         ":2: Options: no <Masters> element (there is <Master> on line 9: did you mean Masters?)"},
        {"masterId missing", edited({{"masterId=\"1\" name", "name"}}), "Master missing masterId\n",
         ":10: MasterConnection name=\"RTU1\", attribute masterId: the attribute is missing"},
        {"masterId misspelt", edited({{"masterId=\"1\" name", "mastrId=\"1\" name"}}), "Master missing masterId\n",
         ":10: MasterConnection name=\"RTU1\", attribute masterId: the attribute is missing (there is mastrId: did you "
         "mean masterId?)"},
        {"masterId not a number", edited({{"masterId=\"1\" name", "masterId=\"one\" name"}}),
         "Master missing masterId\n",
         ":10: MasterConnection name=\"RTU1\", attribute masterId: 'one' is not a 32-bit integer"},
        {"Name instead of name", edited({{"name=\"RTU1\"", "Name=\"RTU1\""}}), "Master missing name\n",
         ":10: MasterConnection masterId=1, attribute name: the attribute is missing (it may be empty) (there is "
         "'Name': names are case-sensitive)"},
        {"duplicate masterId",
         edited({{"  </Masters>", "    <MasterConnection masterId=\"1\" name=\"RTU2\"/>\n  </Masters>"}}),
         "Duplicate masterId: 1\n",
         ":22: MasterConnection masterId=1 name=\"RTU2\", attribute masterId: masterId 1 is already used by "
         "MasterConnection name=\"RTU1\" (line 10)"},
        {"no Network", edited({{"<Network>", "<Net>"}, {"</Network>", "</Net>"}}), "Invalid Network config\n",
         ":10: " + kConn + ", Network: no <Network> element"},
        {"NETWORK in capitals", edited({{"<Network>", "<NETWORK>"}, {"</Network>", "</NETWORK>"}}),
         "Invalid Network config\n",
         ":10: " + kConn + ", Network: no <Network> element (there is 'NETWORK': names are case-sensitive)"},
        {"empty IpAddress", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<IpAddress/>"}}), "Invalid Network config\n",
         ":12: " + kConn + ", Network/IpAddress: the element is empty"},
        {"no Port", edited({{"        <Port>2404</Port>\n", "\n"}}), "Invalid Network config\n",
         ":11: " + kConn + ", Network: no <Port> element"},
        {"negative word Port", edited({{"<Port>2404<", "<Port>port<"}}), "Invalid Network config\n",
         ":13: " + kConn + ", Network/Port: 'port' is not an unsigned integer"},
        {"Port past 32 bits", edited({{"<Port>2404<", "<Port>4294967296<"}}), "Invalid Network config\n",
         ":13: " + kConn + ", Network/Port: '4294967296' does not fit in 32 bits"},
        {"no Protocol", edited({{"<Protocol>", "<protocol>"}, {"</Protocol>", "</protocol>"}}), "Missing Protocol\n",
         ":10: " + kConn + ": no <Protocol> element (there is 'protocol': names are case-sensitive)"},
        {"SlaveAddress blank", edited({{"<SlaveAddress>1</SlaveAddress>", "<SlaveAddress> </SlaveAddress>"}}),
         "Invalid SlaveAddress\n", ":16: " + kConn + ", Protocol/SlaveAddress: the element is empty"},
        {"SlaveAddress hex word", edited({{"<SlaveAddress>1<", "<SlaveAddress>x1<"}}), "Invalid SlaveAddress\n",
         ":16: " + kConn + ", Protocol/SlaveAddress: 'x1' is not an integer"},
        {"no SlaveAddress", edited({{"        <SlaveAddress>1</SlaveAddress>\n", "\n"}}), "Invalid SlaveAddress\n",
         ":15: " + kConn + ", Protocol: no <SlaveAddress> element"},
        {"SlaveAddress misspelt", edited({{"<SlaveAddress>1</SlaveAddress>", "<SlaveAdress>1</SlaveAdress>"}}),
         "Invalid SlaveAddress\n",
         ":15: " + kConn + ", Protocol: no <SlaveAddress> element (there is <SlaveAdress> on line 16: did you mean "
         "SlaveAddress?)"},
        {"GiInterval word", edited({{"<GiInterval>60<", "<GiInterval>min<"}}), "Invalid GiInterval\n",
         ":17: " + kConn + ", Protocol/GiInterval: 'min' is not an integer"},
        {"no WindowParameters", edited({{"<WindowParameters><K>12</K><W>8</W></WindowParameters>", ""}}),
         "Invalid WindowParameters\n", ":15: " + kConn + ", Protocol: no <WindowParameters> element"},
        {"W missing", edited({{"<W>8</W>", ""}}), "Invalid WindowParameters\n",
         ":18: " + kConn + ", Protocol/WindowParameters: no <W> element"},
        {"no Timers", edited({{"<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>", ""}}),
         "Invalid Timers\n", ":15: " + kConn + ", Protocol: no <Timers> element"},
        {"T2 word", edited({{"<T2>10<", "<T2>ten<"}}), "Invalid Timers\n",
         ":19: " + kConn + ", Protocol/Timers/T2: 'ten' is not an integer"},
        {"no MasterConnection", edited({{"<MasterConnection masterId", "<Masterconnection masterId"},
                                        {"</MasterConnection>", "</Masterconnection>"}}),
         "No masters configured\n",
         ":9: Masters: no <MasterConnection> element (there is 'Masterconnection': names are case-sensitive)"},
        {"more connections than MaxMasters",
         edited({{"<MaxMasters>4<", "<MaxMasters>1<"},
                 {"  </Masters>", "    <MasterConnection masterId=\"2\" name=\"RTU2\">" + kBase.substr(kBase.find("<Network>"), kBase.find("</MasterConnection>") - kBase.find("<Network>")) + "</MasterConnection>\n  </Masters>"}}),
         "Exceeded MaxMasters\n", ":7: GlobalOptions/MaxMasters: 2 connections are configured, MaxMasters is 1"},
    };
}

// Takes the text by value, so the row it came from keeps its marker. The 6 is the length of
// %PATH%, and the loop ends when no marker is left; a text without one comes back unchanged.
std::string withPath(std::string s, const std::string& path) {
    for (auto at = s.find("%PATH%"); at != std::string::npos; at = s.find("%PATH%")) s.replace(at, 6, path);
    return s;
}

// Parses with the driver's default sink, the one that writes to standard error, and returns what
// it wrote. Tests of the notes pass a sink of their own to the parser instead.
std::string parseErr(const std::string& path, bool& accepted) {
    CaptureFd err(2);
    // The outcome is reduced to null or not null; the config itself is released at once, so
    // callers that need its fields do the capture themselves.
    accepted = MasterConfigParser::parseFromFile(path) != nullptr;
    return err.text();
}

// The comparison covers the complete output, so a third message, a missing newline or a changed
// order fails the row.
TEST(ConfigDetailLines, EachRejectionWritesItsLineThenWhereAndWhy) {
    for (const RejectCase& c : rejectCases()) {
        SCOPED_TRACE(c.label);
        TempFile f(c.text);
        // Starts with the opposite of what is expected, so that the check below depends on
        // parseErr having set it.
        bool accepted = true;
        const std::string err = parseErr(f.path(), accepted);
        EXPECT_FALSE(accepted);
        // The path is put in front of the detail here, which is why the rows' details begin with a
        // colon. For the row without <Version> the result is "Missing <Version>", then "PATH:2:
        // Options: no <Version> element".
        EXPECT_EQ(err, withPath(c.fixedLine, f.path()) + f.path() + c.detail + "\n");
    }
}

TEST(ConfigDetailLines, AFileThatCannotBeReadSaysTheSystemsReason) {
    // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/iec104-detail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The reasons are the C library's texts for the error codes. The directory row differs from
    // the other two: the path exists and can be opened, and it is the read that fails. A file
    // missing from a present directory and a file below a missing one give the same reason.
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {dir + "/missing.xml", "cannot open the file: No such file or directory"},
        {dir, "cannot read the file: Is a directory"},
        {dir + "/missing/site.xml", "cannot open the file: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool accepted = true;
        // The path appears twice, at the end of the fixed line and at the start of the detail.
        // There is no line number, as no line was read.
        EXPECT_EQ(parseErr(c.path, accepted), "Failed to load XML: " + c.path + "\n" + c.path + ": " + c.why + "\n");
        EXPECT_FALSE(accepted);
    }
    // Works because the directory is still empty: the cases name paths inside it but create none.
    rmdir(dir.c_str());
}

TEST(ConfigDetailLines, MissingTagsIsFollowedByWhereAndTheFileStarts) {
    TempFile f(edited({{"  <Tags>\n", "\n"}, {"    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n", "\n"},
                       {"  </Tags>\n", "\n"}}));
    bool accepted = false;
    EXPECT_EQ(parseErr(f.path(), accepted), "serverThreadFunc: Missing <Tags> node , Thread Exit...\n" + f.path() +
                                                ":2: Options: no <Tags> element: the connections run without tags\n");
    // Unlike the rejections above, a file without <Tags> writes its two lines and is still
    // accepted.
    EXPECT_TRUE(accepted);
}

// The tag manager's duplicate lines go to the log; the line after each one
// names the tag, its connection and the file's line. (The logging thread is
// not running here: the lines are taken from its queue.)
TEST(ConfigDetailLines, EachDuplicateLineIsFollowedByTheTagAndItsConnection) {
    Logger::LogMessage m;
    // Empties the queue of whatever earlier tests in this process logged, as those lines would
    // otherwise turn up in the comparison below.
    while (Logger::dequeue(m)) {
    }
    TempFile f(edited({{"    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n",
                        "    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"
                        "    <Tag Name=\"B\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"
                        "    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"101\"/>\n"}}));
    bool accepted = false;
    // Refused tags do not fail the file, and their messages go to the log, so standard error stays
    // empty.
    EXPECT_EQ(parseErr(f.path(), accepted), "");
    EXPECT_TRUE(accepted);
    std::vector<std::string> lines;
    // Debug lines are left out: adding a tag logs at that level, and those lines are not what is
    // tested. The level's name is put in front of the text so that it is compared as well.
    while (Logger::dequeue(m))
        if (m.level != Logger::DEBUG) lines.push_back(std::string(Logger::levelToStr(m.level)) + " " + m.text);
    // The order is part of the check: the tag manager's short line comes first, followed by the
    // line that gives file, tag and connection. The second one is of use just beside the first.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR Duplicate IOA: 100",
                         "ERROR " + f.path() + ":25: Tag Name=\"B\", " + kConn +
                             ", attribute IOA: IOA 100 is already used by Tag Name=\"A\" of this connection: the tag "
                             "is refused",
                         "ERROR Duplicate tag name: A",
                         "ERROR " + f.path() + ":26: Tag Name=\"A\", " + kConn +
                             ", attribute Name: another tag of this connection has this name: the tag is refused",
                     }));
}

// Collects every note, as the check tool does.
class Collect : public ConfigDiagnostics {
public:
    // Keeps a copy, so that the notes can be examined after the parse has ended.
    void note(const ConfigNote& n) override { notes.push_back(n); }
    // Asks the parser for the notes about things the driver does without a word. With the default
    // sink those produce no output.
    bool wantsSilentNotes() const override { return true; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // A formatted note begins with the file's path. Cutting off as many characters as the path
        // has leaves the line number in front, so "PATH:16: ..." becomes "truncated :16: ..." and
        // the temporary file's name drops out of the comparison.
        for (const ConfigNote& n : notes) out.push_back(std::string(n.code) + " " + format(n).substr(n.file.size()));
        return out;
    }
    std::vector<ConfigNote> notes;
};

// A clean file says nothing to a checking sink; the driver's default sink
// writes nothing for the silent conversions either.
TEST(ConfigNotes, ACleanFileHasNoNotesAndSilentConversionsStaySilent) {
    TempFile clean(kBase);
    Collect sink;
    ASSERT_TRUE(MasterConfigParser::parseFromFile(clean.path(), sink));
    // The message after << is evaluated when the check fails, that is when there is at least one
    // note, so front() has an element to return.
    EXPECT_TRUE(sink.notes.empty()) << sink.lines().front();

    // These two changes do produce notes for a collecting sink: the address is cut to 16 bits, and
    // FLOAT is not a known type. Here the default sink is used, and the file has to pass without
    // output.
    TempFile converted(edited({{"<SlaveAddress>1<", "<SlaveAddress>70000<"}, {"Type=\"AI\"", "Type=\"FLOAT\""}}));
    bool accepted = false;
    EXPECT_EQ(parseErr(converted.path(), accepted), "");
    EXPECT_TRUE(accepted);
}

TEST(ConfigNotes, EverySilentConversionSkipAndRefusalIsNotedWithItsLine) {
    // Tag A is good; the tags after it have a fault each, some of which show up in more than one
    // note. G, for example, has ioa in lower case, which is an unknown attribute as well as a
    // missing IOA, and a Log value that is not a number.
    const std::string tags =
        "  <Tags>\n"                                                                          // 23
        "    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"                      // 24
        "    <Tag name=\"B\" Type=\"AI\" masterId=\"1\" IOA=\"101\"/>\n"                      // 25
        "    <Tag Name=\"C\" Type=\"AI\" masterId=\"9\" IOA=\"102\"/>\n"                      // 26
        "    <Tag Name=\"D\" Type=\"FLOAT\" masterId=\"1\" IOA=\"103\"/>\n"                   // 27
        "    <Tag Name=\"E\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>\n"                      // 28
        "    <Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"104\"/>\n"                      // 29
        "    <Tag Name=\"F\" Type=\"AI\" masterId=\"1\" IOA=\"16777216\" Class=\"2\"/>\n"     // 30
        "    <Tag Name=\"G\" Type=\"DI\" masterId=\"1\" ioa=\"105\" Log=\"true\"/>\n"         // 31
        "    <Tag Name=\"H\" Type=\"DI\" IOA=\"106\" Store=\"1\"/>\n"                         // 32
        "  </Tags>\n";
    TempFile f(edited({{"<SlaveAddress>1<", "<SlaveAddress>70000<"},
                       {"<GiInterval>60<", "<GiInterval>300<"},
                       {"<K>12<", "<K>20<"},
                       {"<IpAddress>127.0.0.1<", "<IpAddress>localhost<"},
                       {"<Port>2404<", "<Port>70000<"},
                       {kBase.substr(kBase.find("  <Tags>"), kBase.find("</Options>") - kBase.find("  <Tags>")), tags}}));
    Collect sink;
    ASSERT_TRUE(MasterConfigParser::parseFromFile(f.path(), sink));
    const std::string c = ", " + kConn;
    const std::vector<std::string> expected = {
        // Names the parser does not know come first, each at its own line.
        "unknown-attribute :25: attribute name: unknown attribute (did you mean Name? names are case-sensitive): the "
        "driver ignores it",
        "unknown-attribute :31: Tag Name=\"G\", attribute ioa: unknown attribute (did you mean IOA? names are "
        "case-sensitive): the driver ignores it",
        "truncated :16: " + kConn + ", Protocol/SlaveAddress: 70000 is stored as its low 16 bits: 4464",
        "truncated :17: " + kConn + ", Protocol/GiInterval: 300 is stored as its low 8 bits: a general "
        "interrogation every 44 s",
        "not-used :18: " + kConn + ", Protocol/WindowParameters/K: 20 is read but not used: the driver works with "
        "K = 12",
        "never-connects :12: " + kConn + ", Network/IpAddress: 'localhost' is not a dotted IPv4 address: the "
        "connection never connects",
        "never-connects :13: " + kConn + ", Network/Port: 70000 is above 65535: the connection never connects",
        "tag-skipped :25: attribute Name: the attribute is missing (there is 'name': names are case-sensitive): the "
        "tag is skipped",
        "tag-skipped :26: Tag Name=\"C\", attribute masterId: masterId '9', and no MasterConnection has masterId 9: "
        "the tag is skipped",
        "type-fallback :27: Tag Name=\"D\"" + c +
            ", attribute Type: 'FLOAT' is not one of DI, DIS, DO, DO_S, AI, AIS, FI, DPI, AI11: the tag is DI",
        "tag-refused :28: Tag Name=\"E\"" + c +
            ", attribute IOA: IOA 100 is already used by Tag Name=\"A\" of this connection: the tag is refused",
        "tag-refused :29: Tag Name=\"A\"" + c +
            ", attribute Name: another tag of this connection has this name: the tag is refused",
        "tag-skipped :30: Tag Name=\"F\"" + c +
            ", attribute IOA: '16777216' is not an information object address (0 to 16777215): the tag is skipped",
        "default-ioa :31: Tag Name=\"G\"" + c +
            ", attribute IOA: the attribute is missing (there is 'ioa': names are case-sensitive): IOA 0",
        "not-an-integer :31: Tag Name=\"G\"" + c + ", attribute Log: 'true' is not a 32-bit integer: the default is used",
        "tag-skipped :32: Tag Name=\"H\", attribute masterId: the attribute is missing (0 by default), and no "
        "MasterConnection has masterId 0: the tag is skipped",
    };
    EXPECT_EQ(sink.lines(), expected);
    // Goes through the notes once more for what the text does not show: how serious each is, and
    // where the driver itself would show it. F is picked by its tag name, as its code is shared
    // with C, H and the nameless tag, which the driver skips silently.
    for (const ConfigNote& n : sink.notes) {
        EXPECT_EQ(n.severity, ConfigNote::Severity::Warning) << n.code;
        // Refusals follow the tag manager's logged line; an unusable IOA is a
        // line on standard error; everything else here is silent in the driver.
        const ConfigNote::Shown shown = std::string(n.code) == "tag-refused" ? ConfigNote::Shown::LogError
                                        : n.tag == "F"                       ? ConfigNote::Shown::Stderr
                                                                             : ConfigNote::Shown::Nowhere;
        EXPECT_EQ(n.shown, shown) << n.code;
    }
}

// Every name the parser does not know is a warning at its own line with the
// nearest known name; the driver itself goes on ignoring them without a word.
TEST(ConfigNotes, EveryUnknownNameIsNamedAtItsLineWithTheNearestKnownName) {
    const struct {
        const char* label;
        // Edits to kBase, as edited() takes them.
        std::vector<std::pair<std::string, std::string>> edits;
        // The single note expected, in the form Collect::lines gives it: code, line number, text.
        std::string note;
    } cases[] = {
        {"misspelt element", {{"<GiInterval>60</GiInterval>", "<GiInterval>60</GiInterval><GiIntervall/>"}},
         "unknown-element :17: " + kConn +
             ", Protocol: unknown element <GiIntervall> (did you mean GiInterval?): the driver ignores it and "
             "everything in it"},
        {"misspelt connection", {{"  </Masters>", "    <MasterConection masterId=\"2\"/>\n  </Masters>"}},
         "unknown-element :22: Masters: unknown element <MasterConection> (did you mean MasterConnection?): the "
         "driver ignores it and everything in it"},
        {"element in the wrong place", {{"<Version>1.0</Version>", "<Version>1.0</Version><Port>1</Port>"}},
         "unknown-element :3: unknown element <Port> (it belongs in <Network>): the driver ignores it and everything "
         "in it"},
        {"nothing near", {{"<MaxMasters>4</MaxMasters>", "<MaxMasters>4</MaxMasters><Colour/>"}},
         "unknown-element :7: GlobalOptions: unknown element <Colour> (known here: PhysicalLayer, LogLevel, "
         "MaxMasters, DriverLogLevel, LogQueueSize): the driver ignores it and everything in it"},
        {"child of a text element", {{"<Port>2404</Port>", "<Port>2404<Note/></Port>"}},
         "unknown-element :13: " + kConn +
             ", Network/Port: unknown element <Note> (this element holds only text): the driver ignores it and "
             "everything in it"},
        {"misspelt tag attribute", {{"IOA=\"100\"", "IOA=\"100\" Clas=\"1\""}},
         "unknown-attribute :24: Tag Name=\"A\", attribute Clas: unknown attribute (did you mean Class?): the driver "
         "ignores it"},
        {"connection attribute", {{"name=\"RTU1\">", "name=\"RTU1\" nmae=\"x\">"}},
         "unknown-attribute :10: " + kConn +
             ", attribute nmae: unknown attribute (did you mean name?): the driver ignores it"},
        {"attribute of an element without any", {{"<Network>", "<Network port=\"1\">"}},
         "unknown-attribute :11: " + kConn +
             ", Network attribute port: unknown attribute (this element has no attributes): the driver ignores it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFile f(edited(c.edits));
        Collect sink;
        ASSERT_TRUE(MasterConfigParser::parseFromFile(f.path(), sink));
        // Exactly one note per row: an ignored element is reported as a whole. The attribute of
        // the misspelt connection gets no note of its own, and that connection does not count as a
        // second one.
        EXPECT_EQ(sink.lines(), std::vector<std::string>{c.note});
        // Nowhere means the driver gives no sign of it; the parse with the default sink below
        // confirms that for the same file.
        for (const ConfigNote& n : sink.notes) EXPECT_EQ(n.shown, ConfigNote::Shown::Nowhere);

        // Parses the same file again, this time as the driver would: it must be accepted with
        // nothing written.
        bool accepted = false;
        EXPECT_EQ(parseErr(f.path(), accepted), "");
        EXPECT_TRUE(accepted);
    }
}

// Indices start at 0 and the host reads 10000 of them, so 10002 tags leave two out of reach:
// t10000 and t10001. The note names the first and counts the rest, which gives "1 later tags".
TEST(ConfigNotes, TagsBeyondTheHostIndexRangeAreNotedOnceAtTheFirst) {
    std::string tags = "  <Tags>\n";
    // Names and IOAs are distinct, the latter starting at 1, so that no tag is refused and tag i
    // really gets index i.
    for (int i = 0; i < 10002; ++i)
        tags += "<Tag Name=\"t" + std::to_string(i) + "\" Type=\"FI\" masterId=\"1\" IOA=\"" + std::to_string(i + 1) + "\"/>\n";
    TempFile f(edited({{kBase.substr(kBase.find("  <Tags>"), kBase.find("</Options>") - kBase.find("  <Tags>")),
                        tags + "  </Tags>\n"}}));
    Collect sink;
    ASSERT_TRUE(MasterConfigParser::parseFromFile(f.path(), sink));
    // One note for both tags; a note per tag would flood the output for a large file. Fatal,
    // because the first note is read next.
    ASSERT_EQ(sink.notes.size(), 1u);
    EXPECT_EQ(sink.lines()[0], "beyond-host-range :" + std::to_string(24 + 10000) +
                                   ": Tag Name=\"t10000\": this and 1 later tags get host indices from 10000 on, which "
                                   "the host cannot read (at most 10000)");
}

TEST(DriverLogLevel, EachLevelAbsentAndInvalid) {
    // The names are matched in capitals as listed. A wrong or empty value does not reject the
    // file: it is reported and the level becomes DEBUG, the same as when the element is absent.
    const struct {
        const char* element;  // inside GlobalOptions; empty: absent
        Logger::Level level;
        std::string err;  // after the path
    } cases[] = {
        {"", Logger::DEBUG, ""},
        {"<DriverLogLevel>DEBUG</DriverLogLevel>", Logger::DEBUG, ""},
        {"<DriverLogLevel>INFO</DriverLogLevel>", Logger::INFO, ""},
        {"<DriverLogLevel>WARN</DriverLogLevel>", Logger::WARN, ""},
        {"<DriverLogLevel>ERROR</DriverLogLevel>", Logger::ERROR, ""},
        {"<DriverLogLevel>warning</DriverLogLevel>", Logger::DEBUG,
         ":7: GlobalOptions/DriverLogLevel: 'warning' is not DEBUG, INFO, WARN or ERROR: the driver logs at DEBUG\n"},
        {"<DriverLogLevel/>", Logger::DEBUG,
         ":7: GlobalOptions/DriverLogLevel: the empty element is not DEBUG, INFO, WARN or ERROR: the driver logs at "
         "DEBUG\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        // The element is added behind <MaxMasters> on the same line, hence the 7 in the messages.
        TempFile f(edited({{"<MaxMasters>4</MaxMasters>", std::string("<MaxMasters>4</MaxMasters>") + c.element}}));
        // Declared outside the block because the checks need both after the capture has ended.
        // parseErr would not do here, as it gives back no config.
        std::shared_ptr<MasterConfig> config;
        std::string err;
        {
            CaptureFd capture(2);
            config = MasterConfigParser::parseFromFile(f.path());
            err = capture.text();
        }
        ASSERT_TRUE(config);
        EXPECT_EQ(config->driverLogLevel, c.level);
        // A valid or absent element must leave standard error empty; otherwise the expected text
        // is the path followed by the row's message.
        EXPECT_EQ(err, c.err.empty() ? "" : f.path() + c.err);
    }
}

TEST(LogQueueSize, AbsentValidAndInvalid) {
    // The size applies before the tags are read: their "Adding tag" lines wait
    // in a queue of that many slots until the logging thread runs.
    const struct {
        const char* element;  // inside GlobalOptions; empty: absent
        // Slots the queue should have, which is one more than the lines it can hold.
        std::size_t slots;
        std::string err;  // after the path
    } cases[] = {
        {"", Logger::MAX_QUEUE_SIZE, ""},
        {"<LogQueueSize>65536</LogQueueSize>", 65536, ""},
        {"<LogQueueSize>262144</LogQueueSize>", 262144, ""},
        {"<LogQueueSize>8192</LogQueueSize>", Logger::MAX_QUEUE_SIZE, ""},
        {"<LogQueueSize>65535</LogQueueSize>", Logger::MAX_QUEUE_SIZE,
         ":7: GlobalOptions/LogQueueSize: '65535' is not a power of two from 8192 to 262144: the log queue keeps 8192 "
         "slots\n"},
        {"<LogQueueSize>4096</LogQueueSize>", Logger::MAX_QUEUE_SIZE,
         ":7: GlobalOptions/LogQueueSize: '4096' is not a power of two from 8192 to 262144: the log queue keeps 8192 "
         "slots\n"},
        {"<LogQueueSize>524288</LogQueueSize>", Logger::MAX_QUEUE_SIZE,
         ":7: GlobalOptions/LogQueueSize: '524288' is not a power of two from 8192 to 262144: the log queue keeps 8192 "
         "slots\n"},
        {"<LogQueueSize>big</LogQueueSize>", Logger::MAX_QUEUE_SIZE,
         ":7: GlobalOptions/LogQueueSize: 'big' is not a power of two from 8192 to 262144: the log queue keeps 8192 "
         "slots\n"},
        {"<LogQueueSize/>", Logger::MAX_QUEUE_SIZE,
         ":7: GlobalOptions/LogQueueSize: the empty element is not a power of two from 8192 to 262144: the log queue "
         "keeps 8192 slots\n"},
    };
    // 10000 tags log more lines than the default 8192 slots can take and fewer than 65536, so the
    // number of lines kept shows which size was in force while the tags were read.
    std::string tags = "  <Tags>\n";
    for (int i = 0; i < 10000; ++i)
        tags += "<Tag Name=\"t" + std::to_string(i) + "\" Type=\"FI\" masterId=\"1\" IOA=\"" + std::to_string(i + 1) + "\"/>\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        TempFile f(edited({{"<MaxMasters>4</MaxMasters>", std::string("<MaxMasters>4</MaxMasters>") + c.element},
                           {kBase.substr(kBase.find("  <Tags>"), kBase.find("</Options>") - kBase.find("  <Tags>")),
                            tags + "  </Tags>\n"}}));
        // Lines of earlier parses would keep the queue at its size.
        for (Logger::LogMessage m; Logger::dequeue(m);) {
        }
        std::shared_ptr<MasterConfig> config;
        std::string err;
        // The counter runs on through the whole process, so the loss of this parse is the
        // difference from here.
        const uint64_t dropped0 = Logger::droppedCount();
        {
            CaptureFd capture(2);
            config = MasterConfigParser::parseFromFile(f.path());
            err = capture.text();
        }
        ASSERT_TRUE(config);
        // Compares what the config reports with what the logger really uses in the next line. They
        // could differ if the size was read from the file but not applied.
        EXPECT_EQ(config->logQueueSize, c.slots);
        EXPECT_EQ(Logger::queueSize(), c.slots);
        EXPECT_EQ(err, c.err.empty() ? "" : f.path() + c.err);
        // 10,000 lines: the default queue keeps 8191 of them, a larger one all.
        std::size_t queued = 0;
        // Counts the waiting lines by taking them out, which also leaves the queue empty for the
        // next row and for the reset after the loop.
        for (Logger::LogMessage m; Logger::dequeue(m);) ++queued;
        // With 8192 slots this is min(10000, 8191) = 8191 lines, as one slot stays unused; with
        // 65536 or 262144 slots the whole 10000 are kept.
        EXPECT_EQ(queued, std::min<std::size_t>(10000, c.slots - 1));
        // A line that found no room must be counted as dropped, not vanish: 10000 - 8191 = 1809
        // for the default size, 0 for the larger ones.
        EXPECT_EQ(Logger::droppedCount() - dropped0, 10000 - queued);
    }
    // The queue belongs to the whole process, so the default size is put back for later tests. The
    // last row's lines have been taken out by now, and waiting lines would have kept the size from
    // changing.
    Logger::setQueueSize(Logger::MAX_QUEUE_SIZE);
}

}  // namespace
