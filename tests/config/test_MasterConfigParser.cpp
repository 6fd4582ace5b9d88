// MasterConfigParser: every rejection line, first failure wins, conversions,
// tag attributes, skipped and refused tags, and what happens to the host
// index table on success and failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "config/MasterConfigParser.h"
#include "support/CaptureFd.h"
#include "support/ConfigErrorLines.h"
#include "tags/TagIndex.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

namespace {

// Allows up to four connections, enough for the tests that do not set their own limit through
// maxMasters.
const std::string kGlobal =
    "<GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>2</LogLevel><MaxMasters>4</MaxMasters></GlobalOptions>";
const std::string kNetwork = "<Network><IpAddress>127.0.0.1</IpAddress><Port>2404</Port></Network>";
const std::string kWindow = "<WindowParameters><K>12</K><W>8</W></WindowParameters>";
const std::string kTimers = "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>";

std::string protocol(const std::string& inner) { return "<Protocol>" + inner + "</Protocol>"; }
// Built from kWindow and kTimers during static initialisation, so it has to stay below them:
// namespace-scope objects in one source file are initialised in order of definition.
const std::string kProtocol = protocol("<SlaveAddress>1</SlaveAddress><GiInterval>30</GiInterval>" + kWindow + kTimers);

// The attributes are passed as raw text, so a test can leave one out, repeat an id or reorder
// them. Replacing the body replaces both Network and Protocol, so a test that breaks one has to
// supply the other itself.
std::string connection(const std::string& attrs, const std::string& body = kNetwork + kProtocol) {
    return "<MasterConnection " + attrs + ">" + body + "</MasterConnection>";
}

// An empty string for tags leaves the Tags element out altogether, which the parser reports, while
// the default is an element that is present but has no children.
std::string options(const std::string& masters, const std::string& tags = "<Tags/>",
                    const std::string& global = kGlobal, const std::string& version = "<Version>1.0</Version>") {
    return "<Options>" + version + global + "<Masters>" + masters + "</Masters>" + tags + "</Options>";
}

std::string globalWith(const std::string& inner) { return "<GlobalOptions>" + inner + "</GlobalOptions>"; }
// Takes the limit as text so that zero and negative numbers can be written as they would appear in
// a file.
std::string maxMasters(const std::string& n) {
    return globalWith("<PhysicalLayer>1</PhysicalLayer><LogLevel>1</LogLevel><MaxMasters>" + n + "</MaxMasters>");
}

// Gives each test its own temporary directory for the files it generates. A test builds its XML
// with the helpers above, stores it with write and hands the returned path to parse.
class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/iec104-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The files go first because rmdir removes only an empty directory.
        for (const std::string& f : files) std::remove(f.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& text) {
        // The number of files written so far makes the name unique within the test: c0.xml, then
        // c1.xml.
        std::string path = dir + "/c" + std::to_string(files.size()) + ".xml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any parse opens it.
        std::ofstream(path, std::ios::binary) << text;
        files.push_back(path);
        return path;
    }
    // Parses `path` and returns the result; `err` receives standard error.
    static std::shared_ptr<MasterConfig> parse(const std::string& path, std::string& err) {
        // Descriptor 2 is standard error. The capture lasts until the function returns, so its
        // text has to be taken after the parse and before that.
        CaptureFd capture(2);
        auto config = MasterConfigParser::parseFromFile(path);
        // Assigned, not appended: a test that parses several files sees only the lines of the
        // latest one.
        err = capture.text();
        return config;
    }

    std::string dir;
    std::vector<std::string> files;
};

// One file that must be refused and the line it must produce. The marker %PATH% in that line
// stands for the file's path, which is known only once the file has been written.
struct RejectCase {
    const char* label;
    std::string xml;
    std::string line;
};

TEST_F(ParserTest, EachRejectionWritesItsLineAndKeepsTheHostTable) {
    const std::string ok = connection("masterId=\"1\" name=\"A\"");
    const std::string two = ok + connection("masterId=\"2\" name=\"B\"");
    std::string nested;
    // Each pass wraps the previous text in one more element, giving 300 levels.
    for (int i = 0; i < 300; ++i) nested = "<a>" + nested + "</a>";
    // Complete and acceptable as it stands; the truncated case uses its first half, so only the
    // cut makes that one fail.
    const std::string valid = options(ok);

    // Most rows break one thing in an otherwise complete file, so the reported line can come from
    // nowhere else. The rows near the end break two things at once and fix the order of the
    // checks: for example, a connection without Protocol is reported before the exceeded limit.
    const std::vector<RejectCase> cases = {
        {"empty file", "", "Failed to load XML: %PATH%\n"},
        {"not XML", "hello, world", "Failed to load XML: %PATH%\n"},
        {"truncated", valid.substr(0, valid.size() / 2), "Failed to load XML: %PATH%\n"},
        {"nesting too deep", "<Options>" + nested + "</Options>", "Failed to load XML: %PATH%\n"},
        {"other root", "<Config><Version>1</Version></Config>", "Missing <Options>\n"},
        {"no Version", "<Options>" + kGlobal + "</Options>", "Missing <Version>\n"},
        {"empty Version", options(ok, "<Tags/>", kGlobal, "<Version></Version>"), "Missing <Version>\n"},
        {"no GlobalOptions", "<Options><Version>1</Version><Masters/></Options>", "Missing <GlobalOptions>\n"},
        {"PhysicalLayer not an integer",
         options(ok, "",
                 globalWith("<PhysicalLayer>x</PhysicalLayer><LogLevel>1</LogLevel><MaxMasters>4</MaxMasters>")),
         "Invalid GlobalOptions\n"},
        {"LogLevel empty",
         options(ok, "", globalWith("<PhysicalLayer>1</PhysicalLayer><LogLevel/><MaxMasters>4</MaxMasters>")),
         "Invalid GlobalOptions\n"},
        {"MaxMasters absent", options(ok, "", globalWith("<PhysicalLayer>1</PhysicalLayer><LogLevel>1</LogLevel>")),
         "Invalid GlobalOptions\n"},
        {"no Masters", "<Options><Version>1</Version>" + kGlobal + "</Options>", "Missing <Masters>\n"},
        {"no MasterConnection", options("<Other/>"), "No masters configured\n"},
        {"masterId absent", options(connection("name=\"A\"")), "Master missing masterId\n"},
        {"masterId not an integer", options(connection("masterId=\"one\" name=\"A\"")), "Master missing masterId\n"},
        {"name absent", options(connection("masterId=\"1\"")), "Master missing name\n"},
        // The repeated id is reported before anything inside the element is looked at.
        {"duplicate masterId",
         options(connection("masterId=\"7\" name=\"A\"") + "<MasterConnection masterId=\"7\" name=\"B\"/>"),
         "Duplicate masterId: 7\n"},
        {"duplicate negative masterId",
         options(connection("masterId=\"-3\" name=\"A\"") + connection("masterId=\"-3\" name=\"B\"")),
         "Duplicate masterId: -3\n"},
        {"no Network", options(connection("masterId=\"1\" name=\"A\"", kProtocol)), "Invalid Network config\n"},
        {"IpAddress empty",
         options(connection("masterId=\"1\" name=\"A\"", "<Network><IpAddress/><Port>1</Port></Network>" + kProtocol)),
         "Invalid Network config\n"},
        {"Port absent",
         options(connection("masterId=\"1\" name=\"A\"", "<Network><IpAddress>h</IpAddress></Network>" + kProtocol)),
         "Invalid Network config\n"},
        {"Port not a number",
         options(connection("masterId=\"1\" name=\"A\"",
                            "<Network><IpAddress>h</IpAddress><Port>http</Port></Network>" + kProtocol)),
         "Invalid Network config\n"},
        {"no Protocol", options(connection("masterId=\"1\" name=\"A\"", kNetwork)), "Missing Protocol\n"},
        {"SlaveAddress absent",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<GiInterval>1</GiInterval>" + kWindow + kTimers))),
         "Invalid SlaveAddress\n"},
        {"GiInterval not an integer",
         options(connection(
             "masterId=\"1\" name=\"A\"",
             kNetwork + protocol("<SlaveAddress>1</SlaveAddress><GiInterval>soon</GiInterval>" + kWindow + kTimers))),
         "Invalid GiInterval\n"},
        {"GiInterval absent",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<SlaveAddress>1</SlaveAddress>" + kWindow + kTimers))),
         "Invalid GiInterval\n"},
        {"no WindowParameters",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<SlaveAddress>1</SlaveAddress><GiInterval>1</GiInterval>" + kTimers))),
         "Invalid WindowParameters\n"},
        {"W absent",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<SlaveAddress>1</SlaveAddress><GiInterval>1</GiInterval>"
                                                "<WindowParameters><K>1</K></WindowParameters>" +
                                                kTimers))),
         "Invalid WindowParameters\n"},
        {"no Timers",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<SlaveAddress>1</SlaveAddress><GiInterval>1</GiInterval>" + kWindow))),
         "Invalid Timers\n"},
        {"T3 absent",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<SlaveAddress>1</SlaveAddress><GiInterval>1</GiInterval>" + kWindow +
                                                "<Timers><T0>1</T0><T1>1</T1><T2>1</T2></Timers>"))),
         "Invalid Timers\n"},
        // The limit is checked only after every connection has been read.
        {"more connections than MaxMasters",
         options(two, "<Tags><Tag Name=\"t\" Type=\"AI\" masterId=\"1\"/></Tags>", maxMasters("1")),
         "Exceeded MaxMasters\n"},
        {"MaxMasters exceeded but a connection is invalid",
         options(ok + connection("masterId=\"2\" name=\"B\"", kNetwork), "", maxMasters("1")), "Missing Protocol\n"},
        {"MaxMasters zero", options(ok, "", maxMasters("0")), "Exceeded MaxMasters\n"},
        {"MaxMasters negative", options(ok, "", maxMasters("-1")), "Exceeded MaxMasters\n"},
        // First failure wins.
        {"no Version and no GlobalOptions", "<Options><Masters/></Options>", "Missing <Version>\n"},
        {"bad Network and no Protocol", options(connection("masterId=\"1\" name=\"A\"", "")),
         "Invalid Network config\n"},
        {"bad SlaveAddress and no Timers",
         options(connection("masterId=\"1\" name=\"A\"",
                            kNetwork + protocol("<SlaveAddress>x</SlaveAddress><GiInterval>x</GiInterval>"))),
         "Invalid SlaveAddress\n"},
        {"first connection bad, second duplicate",
         options(connection("masterId=\"1\" name=\"A\"", kNetwork) + connection("masterId=\"1\" name=\"B\"")),
         "Missing Protocol\n"},
    };

    // A previous run's table, whose last value must survive every rejection.
    auto previous = std::make_shared<TagManager>();
    {
        // Opened on this thread, so the addTag below puts its tag into this build. Publishing then
        // makes that tag the whole host table, whatever earlier tests left there. The block ends
        // the build before the first parse.
        TagIndexBuild build;
        previous->addTag(std::make_unique<TagConfig>("kept", TagType::AI, 5, 1, false, false));
        build.publish();
    }
    // A value no parsed tag starts with, since new tags start at 0.0; finding it later proves that
    // this very tag is still in the table.
    previous->getTagByIndex(0)->value.store(42.0);

    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = write(c.xml);
        std::string expected = c.line;
        // 6 is the length of the marker %PATH%.
        if (expected.find("%PATH%") != std::string::npos) expected.replace(expected.find("%PATH%"), 6, path);
        std::string err;
        EXPECT_FALSE(parse(path, err));
        EXPECT_TRUE(fixedLineThenDetail(err, expected, path));
        // Checked after each case, so the trace names the file that disturbed the table. A
        // rejected parse must drop whatever it had collected: one tag here, still with the value
        // 42, means nothing was published or appended.
        ASSERT_EQ(g_tagIndex.size(), 1u);
        ExternTagData data{};
        ASSERT_TRUE(read_tag_data_by_index(0, data));
        EXPECT_EQ(data.value, 42.0);
    }

    // Neither goes through write, so TearDown has nothing extra to remove.
    const std::string paths[] = {dir + "/missing.xml", dir};  // absent, and a directory
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string err;
        EXPECT_FALSE(parse(path, err));
        EXPECT_TRUE(fixedLineThenDetail(err, "Failed to load XML: " + path + "\n", path));
        EXPECT_EQ(g_tagIndex.size(), 1u);
    }
}

TEST_F(ParserTest, ConnectionsKeepFileOrderAndLowBitsOfEachValue) {
    // Most numbers here are too large for their field or negative, and the elements are out of
    // their usual order, with unknown ones between them. The parser has to find elements by name
    // and keep the low bits of each number.
    std::string body =
        "<Network><Port>4294967295</Port><IpAddress>10.0.0.1</IpAddress><Extra/></Network>"
        "<Protocol><SlaveAddress>70000</SlaveAddress><GiInterval>300</GiInterval>"
        "<WindowParameters><K>257</K><W>-1</W></WindowParameters>"
        "<Timers><T3>4</T3><T2>3</T2><T1>2</T1><T0>-2</T0></Timers><Unknown>9</Unknown></Protocol>";
    // The address is not a valid one and the port is 0, yet both must pass: the parser only
    // requires the address to be non-empty and the port to be a number.
    std::string second =
        "<Network><IpAddress>not an address</IpAddress><Port>0</Port></Network>"
        "<Protocol><SlaveAddress>-1</SlaveAddress><GiInterval>-1</GiInterval>" +
        kWindow + kTimers + "</Protocol>";
    // Masters comes before Version and GlobalOptions, so the result must not depend on their
    // order. Of the two Version elements the first one counts.
    std::string xml = "<?xml version=\"1.0\"?><!-- site A --><Options><Unknown/><Masters>" +
                      connection("masterId=\"9\" name=\"first\" extra=\"x\"", body) +
                      connection("name=\"\" masterId=\"-4\"", second) +
                      "</Masters><Version>2.1 beta</Version><GlobalOptions><MaxMasters>2</MaxMasters>"
                      "<LogLevel>-7</LogLevel><PhysicalLayer>3</PhysicalLayer></GlobalOptions>"
                      "<Version>ignored</Version></Options>";
    std::string err;
    const std::string path = write(xml);
    auto config = parse(path, err);
    ASSERT_TRUE(config) << err;
    // A missing Tags element is reported on standard error, but the parse still succeeds.
    EXPECT_TRUE(fixedLineThenDetail(err, "serverThreadFunc: Missing <Tags> node , Thread Exit...\n", path));
    EXPECT_EQ(config->version, "2.1 beta");
    EXPECT_EQ(config->physicalLayer, 3);
    EXPECT_EQ(config->logLevel, -7);
    EXPECT_EQ(config->maxMasters, 2);
    ASSERT_EQ(config->masters.size(), 2u);

    const MasterConnectionConfig& a = config->masters[0];
    EXPECT_EQ(a.masterId, 9);
    EXPECT_EQ(a.name, "first");
    EXPECT_EQ(a.network.ipAddress, "10.0.0.1");
    // The port keeps all 32 bits, so the largest unsigned value comes through unchanged.
    EXPECT_EQ(a.network.port, 4294967295u);
    // 16 bits are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(a.protocol.slaveAddress, 4464);
    // 8 bits are kept: 300 - 256 = 44. In the same way 257 becomes 1, -1 becomes 255 and -2
    // becomes 254.
    EXPECT_EQ(a.protocol.giInterval, 44);
    EXPECT_EQ(a.protocol.k, 1);
    EXPECT_EQ(a.protocol.w, 255);
    EXPECT_EQ(a.protocol.t0, 254);
    EXPECT_EQ(a.protocol.t1, 2);
    EXPECT_EQ(a.protocol.t2, 3);
    EXPECT_EQ(a.protocol.t3, 4);

    const MasterConnectionConfig& b = config->masters[1];
    EXPECT_EQ(b.masterId, -4);
    // An empty name is accepted because the attribute is there; only a missing one is rejected.
    EXPECT_EQ(b.name, "");
    EXPECT_EQ(b.network.ipAddress, "not an address");
    EXPECT_EQ(b.network.port, 0u);
    // -1 in 16 bits is 65535, and in the 8-bit field below it is 255.
    EXPECT_EQ(b.protocol.slaveAddress, 65535);
    EXPECT_EQ(b.protocol.giInterval, 255);
    EXPECT_EQ(b.protocol.k, 12);
    EXPECT_EQ(b.protocol.t3, 20);

    // Missing <Tags>: every connection has its own, empty tag manager.
    ASSERT_TRUE(a.tagManager);
    ASSERT_TRUE(b.tagManager);
    // With a shared manager, equal names or IOAs on two connections would collide.
    EXPECT_NE(a.tagManager, b.tagManager);
    EXPECT_FALSE(a.tagManager->getTagByIndex(0));
    EXPECT_FALSE(b.tagManager->getTagByIndex(0));
}

TEST_F(ParserTest, MissingTagsPublishesAnEmptyHostTable) {
    std::string err;
    ASSERT_TRUE(parse(
        write(options(connection("masterId=\"0\" name=\"A\""), "<Tags><Tag Name=\"t\" Type=\"AI\" IOA=\"1\"/></Tags>")),
        err));
    // Makes sure the table holds a tag first; otherwise the size of 0 at the end would prove
    // nothing.
    ASSERT_EQ(g_tagIndex.size(), 1u);
    const std::string path = write(options(connection("masterId=\"0\" name=\"A\""), ""));
    ASSERT_TRUE(parse(path, err));
    EXPECT_TRUE(fixedLineThenDetail(err, "serverThreadFunc: Missing <Tags> node , Thread Exit...\n", path));
    // The parse without Tags succeeded, so its empty build replaced the table. A rejected file
    // would have left the one tag in place.
    EXPECT_EQ(g_tagIndex.size(), 0u);
}

// One Tag element and what should become of it. When hostIndex is -1 the fields after it are
// fillers and are not compared.
struct TagCase {
    std::string attrs;  // attributes of one <Tag>
    long hostIndex;     // -1: skipped or refused
    int connection;     // position in masters
    const char* name;
    TagType type;
    unsigned int ioa;
    unsigned dataClass;
    bool log;
    bool store;
};

TEST_F(ParserTest, TagsGetDefaultsTypesAndHostIndicesInDocumentOrder) {
    // A tag that is skipped or refused uses up no host index: five elements lie between dflt at 2
    // and lower at 3. Numbers are cut to the field as for connections, so Class 258 becomes 2 and
    // -1 becomes 255, while text that is no number gives the default. Of the flag values tried
    // here, only 1 sets Log or Store; true, 2 and one do not. A type name that does not match
    // exactly, such as ai or AI with a trailing space, becomes DI.
    const std::vector<TagCase> cases = {
        {"Name=\"a1\" Type=\"AI\" masterId=\"0\" IOA=\"100\" Class=\"2\" Log=\"1\" Store=\"1\" Period=\"5\" Init=\"1\"",
         0, 0, "a1", TagType::AI, 100, 2, true, true},
        // Same IOA on another connection is fine.
        {"Name=\"b1\" Type=\"DPI\" masterId=\"5\" IOA=\"100\"", 1, 1, "b1", TagType::DPI, 100, 1, false, false},
        // Defaults: connection 0, IOA 0, class 1, flags false.
        {"Name=\"dflt\" Type=\"FI\"", 2, 0, "dflt", TagType::FI, 0, 1, false, false},
        {"Type=\"AI\" IOA=\"103\"", -1, 0, "", TagType::DI, 0, 0, false, false},      // no Name
        {"Name=\"notype\" IOA=\"104\"", -1, 0, "", TagType::DI, 0, 0, false, false},  // no Type
        {"Name=\"orphan\" Type=\"AI\" masterId=\"9\" IOA=\"105\"", -1, 0, "", TagType::DI, 0, 0, false, false},
        {"Name=\"a1\" Type=\"AI\" IOA=\"106\"", -1, 0, "", TagType::DI, 0, 0, false, false},      // duplicate name
        {"Name=\"dupioa\" Type=\"AI\" IOA=\"100\"", -1, 0, "", TagType::DI, 0, 0, false, false},  // duplicate IOA
        {"Name=\"lower\" Type=\"ai\" IOA=\"101\"", 3, 0, "lower", TagType::DI, 101, 1, false, false},
        {"Name=\"words\" Type=\"AI11\" IOA=\"102\" Log=\"true\" Store=\"2\" Class=\"258\"", 4, 0, "words",
         TagType::AI11, 102, 2, false, false},
        {"Name=\"neg\" Type=\"DO_S\" masterId=\"5\" IOA=\"16777215\" Class=\"-1\"", 5, 1, "neg", TagType::DO_S,
         16777215u, 255, false, false},
        {"Name=\"b1\" Type=\"DIS\" IOA=\"107\"", 6, 0, "b1", TagType::DIS, 107, 1, false, false},
        {"Name=\"badints\" Type=\"DO\" masterId=\"5\" IOA=\"x\" Class=\"\" Store=\"one\"", 7, 1, "badints", TagType::DO,
         0, 1, false, false},
        {"Name=\"\" Type=\"AIS\" masterId=\"5\" IOA=\"7\"", 8, 1, "", TagType::AIS, 7, 1, false, false},
        {"Name=\"dis\" Type=\"DI\" IOA=\"108\"", 9, 0, "dis", TagType::DI, 108, 1, false, false},
        {"Name=\"trail\" Type=\"AI \" IOA=\"109\"", 10, 0, "trail", TagType::DI, 109, 1, false, false},
    };
    // An element with another name inside Tags must be ignored even when its attributes would make
    // a good tag.
    std::string tags = "<Tags><Unknown Name=\"u\" Type=\"AI\" IOA=\"999\"/>";
    for (const TagCase& c : cases) tags += "<Tag " + c.attrs + "/>";
    // Only the first Tags element is read, so the tag named second must not appear.
    tags += "</Tags><Tags><Tag Name=\"second\" Type=\"AI\" IOA=\"998\"/></Tags>";
    std::string err;
    auto config = parse(
        write(options(connection("masterId=\"0\" name=\"A\"") + connection("masterId=\"5\" name=\"B\""), tags)), err);
    ASSERT_TRUE(config);
    EXPECT_EQ(err, "");  // skipped and refused tags say nothing here

    // 16 cases less the 5 with index -1. A tag taken from the unknown element or from the second
    // Tags would raise the count.
    ASSERT_EQ(g_tagIndex.size(), 11u);
    // The next position expected in each connection's manager, counted separately from the host
    // index.
    std::size_t perManager[2] = {0, 0};
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.attrs);
        if (c.hostIndex < 0) continue;
        auto tag = g_tagIndex.at(static_cast<std::size_t>(c.hostIndex));
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->name, c.name);
        EXPECT_EQ(tag->type, c.type);
        EXPECT_EQ(tag->ioa, c.ioa);
        EXPECT_EQ(tag->dataClass, c.dataClass);
        EXPECT_EQ(tag->log, c.log);
        EXPECT_EQ(tag->store, c.store);
        EXPECT_EQ(tag->index, static_cast<std::size_t>(c.hostIndex));
        TagManager& manager = *config->masters[c.connection].tagManager;
        // The position within a connection differs from the host index: the first b1 has host
        // index 1 but position 0 on the second connection. Comparing pointers also shows that the
        // manager and the host table share one object.
        EXPECT_EQ(manager.getTagByIndex(perManager[c.connection]++), tag);
        EXPECT_EQ(manager.getTagByIOA(c.ioa), tag);
    }
    // The tag naming the unknown masterId 9 must not fall back to connection 0.
    EXPECT_FALSE(config->masters[0].tagManager->getTagByIOA(105));
    // A tag refused for its name must leave no entry under its IOA either.
    EXPECT_FALSE(config->masters[0].tagManager->getTagByIOA(106));
}

// An IOA is three octets on the wire: a number outside 0..16777215 (past 32
// bits, negative, too large) skips its tag with one line; the other tags
// keep their rules and close up.
TEST_F(ParserTest, TagWithAnUnusableIoaIsSkippedWithItsLine) {
    // The limit is tested from both sides, in decimal and in hexadecimal. Values such as
    // 4294967296, which is 2^32, matter because their low 32 bits are 0: cut down instead of
    // checked, they would pass for IOA 0.
    const struct {
        const char* ioa;  // nullptr: no IOA attribute
        long ioaValue;    // -1: skipped
        int masterId;     // the three that end up at IOA 0 on three connections
    } cases[] = {
        {"0", 0, 0},
        {"16777215", 16777215, 0},
        {"0xFFFFFF", 16777215, 5},
        {" 12", 12, 0},
        {"1.5", 1, 0},  // read as tinyxml2 reads an integer
        {"x", 0, 5},    // not a number: the default 0
        {nullptr, 0, 7},  // absent: the default 0
        {"16777216", -1, 0},
        {"0x1000000", -1, 0},
        {"-1", -1, 0},
        {"-16777216", -1, 0},
        {"2147483648", -1, 0},
        {"4294967295", -1, 0},
        {"4294967296", -1, 0},
        {"99999999999999999999", -1, 0},
        {"0x100000000", -1, 0},
    };
    std::string tags = "<Tags>";
    std::vector<std::string> skipped;  // the end of each one's stderr line (after file and line)
    // Name and IOA of the tags that must be accepted, in document order, which is also their order
    // in the host table.
    std::vector<std::pair<std::string, unsigned>> kept;
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        // A different name for each case, so none is refused as a duplicate name.
        const std::string name = "t" + std::to_string(i);
        tags += "<Tag Name=\"" + name + "\" Type=\"AI\" masterId=\"" + std::to_string(c.masterId) + "\"" +
                (c.ioa ? std::string(" IOA=\"") + c.ioa + "\"" : std::string()) + "/>";
        // The expected text names masterId 0 and connection A outright, which holds because every
        // skipped case uses masterId 0. A new skipped case on another connection would need that
        // text built from its own values. Every skipped case also has an IOA text, so c.ioa is not
        // null there.
        if (c.ioaValue == -1)
            skipped.push_back("Tag Name=\"" + name + "\", MasterConnection masterId=0 name=\"A\", attribute IOA: '" +
                              c.ioa + "' is not an information object address (0 to 16777215): the tag is skipped");
        else
            kept.push_back({name, static_cast<unsigned>(c.ioaValue)});
    }
    tags += "</Tags>";
    std::string err;
    auto config = parse(
        write(options(connection("masterId=\"0\" name=\"A\"") + connection("masterId=\"5\" name=\"B\"") +
                          connection("masterId=\"7\" name=\"C\""),
                      tags)),
        err);
    ASSERT_TRUE(config);
    std::vector<std::string> errLines;
    // Splits the captured text at each newline. Text after the last newline would be left out, so
    // every message has to end with one.
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
        errLines.push_back(err.substr(at, end - at));
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(errLines.size(), skipped.size()) << err;
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        // Searches backwards from the tag description, so the file name and the colon that
        // introduces the line number must come before it.
        EXPECT_EQ(errLines[i].rfind(".xml:", errLines[i].find(": Tag Name=")) != std::string::npos, true) << errLines[i];
        // Compared from the tag description onwards, because the part before it holds the
        // temporary path, which changes with every run.
        EXPECT_EQ(errLines[i].substr(errLines[i].find("Tag Name=")), skipped[i]);
    }
    // Seven cases are kept. IOA 0 occurs three times among them, which works only because each is
    // on its own connection.
    ASSERT_EQ(g_tagIndex.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(kept[i].first);
        EXPECT_EQ(g_tagIndex.at(i)->name, kept[i].first);
        EXPECT_EQ(g_tagIndex.at(i)->ioa, kept[i].second);
    }
}

TEST_F(ParserTest, EveryTypeNameMapsToItsValue) {
    // The last three names must fall back to DI. AI1 is the beginning of AI11 and Dpi differs from
    // DPI only in case, so a name has to match as a whole and exactly. An empty Type still gives a
    // tag, unlike a missing one.
    const struct {
        const char* text;
        TagType type;
    } cases[] = {{"DI", TagType::DI},     {"DIS", TagType::DIS}, {"DO", TagType::DO}, {"DO_S", TagType::DO_S},
                 {"AI", TagType::AI},     {"AIS", TagType::AIS}, {"FI", TagType::FI}, {"DPI", TagType::DPI},
                 {"AI11", TagType::AI11}, {"AI1", TagType::DI},  {"", TagType::DI},   {"Dpi", TagType::DI}};
    std::string tags = "<Tags>";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The case number serves as name and IOA, so no tag is refused as a duplicate and tag i
        // lands at host index i.
        tags += "<Tag Name=\"n" + std::to_string(i) + "\" Type=\"" + cases[i].text + "\" IOA=\"" + std::to_string(i) +
                "\"/>";
    }
    tags += "</Tags>";
    std::string err;
    ASSERT_TRUE(parse(write(options(connection("masterId=\"0\" name=\"A\""), tags)), err));
    ASSERT_EQ(g_tagIndex.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        // Compared as int, so a mismatch is printed as two plain numbers.
        EXPECT_EQ(static_cast<int>(g_tagIndex.at(i)->type), static_cast<int>(cases[i].type));
    }
}

TEST_F(ParserTest, SecondStartReplacesTheHostTable) {
    std::string err;
    std::string first =
        write(options(connection("masterId=\"0\" name=\"A\""),
                      "<Tags><Tag Name=\"x\" Type=\"AI\" IOA=\"1\"/><Tag Name=\"y\" Type=\"AI\" IOA=\"2\"/>"
                      "<Tag Name=\"z\" Type=\"AI\" IOA=\"3\"/></Tags>"));
    // Holding the result keeps the first run's managers alive, which the last check relies on.
    auto run1 = parse(first, err);
    ASSERT_TRUE(run1);
    auto run2 = parse(
        write(options(connection("masterId=\"0\" name=\"A\""),
                      "<Tags><Tag Name=\"y\" Type=\"AI\" IOA=\"2\"/><Tag Name=\"w\" Type=\"AI\" IOA=\"4\"/></Tags>")),
        err);
    ASSERT_TRUE(run2);
    ASSERT_EQ(g_tagIndex.size(), 2u);
    // y was at index 1 in the first run and is now at 0. The pointer comparison shows that it is
    // the second run's tag and not the old one of the same name and IOA.
    EXPECT_EQ(g_tagIndex.at(0), run2->masters[0].tagManager->getTagByIOA(2));
    EXPECT_EQ(g_tagIndex.at(1)->name, "w");
    // The first run's tags still work through their own manager, not by host index.
    EXPECT_EQ(run1->masters[0].tagManager->getTagByIOA(3)->index, 2u);
}

// 100 connections with 100 tags each give 10000 tags, exactly as many as MAX_TAGS lets the host
// reach.
TEST_F(ParserTest, ManyConnectionsAndTags) {
    constexpr int connections = 100;
    constexpr int tagsPerConnection = 100;
    std::string masters;
    for (int c = 0; c < connections; ++c) masters += connection("masterId=\"" + std::to_string(c) + "\" name=\"S\"");
    std::string tags = "<Tags>";
    for (int i = 0; i < connections * tagsPerConnection; ++i) {
        // Tags are dealt out in turn: tag i goes to connection i % 100 with IOA i / 100, so every
        // connection has the IOAs 0 to 99. Tag 9937 therefore belongs to connection 37 with IOA
        // 99.
        tags += "<Tag Name=\"t" + std::to_string(i) + "\" Type=\"AI\" masterId=\"" + std::to_string(i % connections) +
                "\" IOA=\"" + std::to_string(i / connections) + "\"/>";
    }
    tags += "</Tags>";
    std::string err;
    // The limit equals the number of connections, which is still allowed; only more than that is
    // rejected.
    auto config = parse(write(options(masters, tags, maxMasters("100"))), err);
    ASSERT_TRUE(config) << err;
    ASSERT_EQ(g_tagIndex.size(), 10000u);
    EXPECT_EQ(config->masters[37].tagManager->getTagByIOA(99)->name, "t9937");
    EXPECT_EQ(g_tagIndex.at(9937)->name, "t9937");
}

// A host reads while starts on another thread parse, succeed and fail.
TEST_F(ParserTest, ReadsDuringParsesSeeWholeTables) {
    // Writes a file with n tags on one connection, so a published table has exactly n entries.
    auto file = [&](int n) {
        std::string tags = "<Tags>";
        for (int i = 0; i < n; ++i)
            tags += "<Tag Name=\"t" + std::to_string(i) + "\" Type=\"AI\" IOA=\"" + std::to_string(i) + "\"/>";
        return write(options(connection("masterId=\"0\" name=\"A\""), tags + "</Tags>"));
    };
    const std::string small = file(3);
    const std::string large = file(5);
    // The Options element is never closed, so this file fails to load and must leave the table
    // alone.
    const std::string broken = write("<Options><Version>1</Version>");
    std::string err;
    // Must succeed before the reader starts: from then on the indices 0 to 2 exist in every table
    // that can be published.
    auto keep = parse(small, err);
    ASSERT_TRUE(keep);

    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::atomic<long> reads{0};
    // The reader only counts what goes wrong, and the main thread checks the count after the join.
    // Between here and the join nothing may leave the test early, since destroying a thread that
    // is still joinable ends the process.
    std::thread host([&] {
        ExternTagData data{};
        while (!stop.load()) {
            for (std::size_t i = 0; i < 3; ++i) {
                // Both files have at least three tags, so a failed read here would mean a table
                // caught while empty or half built.
                if (!g_tagIndex.read(i, data)) bad.fetch_add(1);
            }
            // Index 5 lies beyond the small table and the large one, so a successful read would
            // mean tags of two parses in one table. It calls the table directly because
            // read_tag_data_by_index would print a line for each of these expected failures.
            if (g_tagIndex.read(5, data)) bad.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    for (int round = 0; round < 60; ++round) {
        // Every third round uses the broken file, 20 of the 60. The others take the large file on
        // even rounds and the small one on odd rounds, so the table both grows and shrinks under
        // the reader.
        auto config = parse(round % 3 == 2 ? broken : (round % 2 ? small : large), err);
        // A failed parse returns nothing, and the last good configuration is kept.
        if (config) keep = config;
    }
    while (reads.load() < 100) std::this_thread::yield();
    // Set only after the reader has finished at least 100 passes, so a thread that started late
    // cannot let the test succeed without having read anything.
    stop.store(true);
    host.join();
    // Read after the join, when the count can no longer change.
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
