// Command tag attributes and the <ClockSync> / <CounterInterrogation>
// elements: what each accepted tag commands, each skip line, and that a
// skipped tag takes no host index.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/MasterConfigParser.h"
#include "iec104/CommandTracker.h"
#include "support/CaptureFd.h"
#include "support/TempFile.h"
#include "tags/TagIndex.h"
#include "tags/TagManager.h"

namespace {

// Builds a complete file around one connection, masterId 1, named North. Both string arguments are
// spliced in as raw XML: tags inside <Tags>, protocolExtra behind <Timers> inside <Protocol>. The
// template contains no line break, so a reported line number says nothing about which tag failed,
// and the tests go by the tag's name instead. The default SlaveAddress 7 comes back as the common
// address in the frame checked further down.
std::string file(const std::string& tags, const std::string& protocolExtra = "", int slaveAddress = 7) {
    return "<Options><Version>1</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel>"
           "<MaxMasters>2</MaxMasters></GlobalOptions><Masters><MasterConnection masterId=\"1\" name=\"North\">"
           "<Network><IpAddress>127.0.0.1</IpAddress><Port>2404</Port></Network><Protocol><SlaveAddress>" +
           std::to_string(slaveAddress) +
           "</SlaveAddress><GiInterval>30</GiInterval><WindowParameters><K>12</K><W>8</W></WindowParameters>"
           "<Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers>" +
           protocolExtra + "</Protocol></MasterConnection></Masters><Tags>" + tags + "</Tags></Options>";
}

// What one parse gave: the config, null when the parser refuses the file, and what it wrote to
// standard error with the leading position removed.
struct Parsed {
    std::shared_ptr<MasterConfig> config;
    std::string err;
};

Parsed parse(const std::string& text) {
    TempFile f(text);
    // The capture has to be in place before the parser runs, as its messages go straight to
    // descriptor 2.
    CaptureFd err(2);
    Parsed p;
    p.config = MasterConfigParser::parseFromFile(f.path());
    // The sink's detail line begins with the file and line: "PATH:LINE: ".
    p.err = err.text();
    // Just a prefix at the very start is cut, so with two messages the second keeps its path and a
    // one-line expectation fails, as it should. The cut ends at the first colon followed by a
    // blank: "PATH:1: Tag Name=..." becomes "Tag Name=...", because the colon between path and
    // number has no blank behind it. With no output, find gives npos and the text stays empty.
    const std::size_t at = p.err.find(f.path() + ":");
    if (at == 0) p.err = p.err.substr(p.err.find(": ") + 2);
    return p;
}

// One attribute set and the command expected from it. The expected values are those after defaults
// are filled in, so a row may expect something its attributes do not mention.
struct Accepted {
    const char* attributes;  // of <Tag Name="c" masterId="1" IOA="1001" ...>
    uint8_t typeId;
    // The address the command is sent to: CommandIOA where the row gives one, otherwise the tag's
    // own IOA 1001.
    uint32_t ioa;
    uint8_t qualifier;
    bool select;
    uint32_t timeoutSeconds;
};

// Follows a tag from its attributes to the tracker's view of it. The lookup goes by the tag's own
// IOA 1001 in every row, also where CommandIOA differs: the fifth row is found under 1001 but
// commands 5001.
TEST(CommandConfig, AcceptedTags) {
    // The rows sit on the edges of the ranges: addresses 0 (with blanks around it, which are
    // accepted) and 16777215, which is 2^24 - 1; qualifiers 31 and 127; timeouts of 1 and 3600
    // seconds.
    const Accepted cases[] = {
        {"Type=\"DO\" Command=\"C_SC_NA_1\"", 45, 1001, 0, false, 15},
        {"Type=\"DO_S\" Command=\"C_SC_NA_1\"", 45, 1001, 0, true, 15},                 // DO_S implies select
        {"Type=\"DO_S\" Command=\"C_SC_NA_1\" Select=\"0\"", 45, 1001, 0, true, 15},    // and keeps it
        {"Type=\"DO\" Command=\"C_DC_TA_1\" Select=\"1\" Qualifier=\"31\"", 59, 1001, 31, true, 15},
        {"Type=\"AI\" Command=\"C_SE_NC_1\" CommandIOA=\"5001\" Qualifier=\"127\"", 50, 5001, 127, false, 15},
        {"Type=\"AI\" Command=\"C_SE_NB_1\" CommandIOA=\" 0 \" CommandTimeout=\"3600\"", 49, 0, 0, false, 3600},
        {"Type=\"DI\" Command=\"C_BO_TA_1\" CommandIOA=\"16777215\" Qualifier=\"0\"", 64, 16777215, 0, false, 15},
        {"Type=\"DO\" Command=\"C_RC_NA_1\" CommandTimeout=\"1\"", 47, 1001, 0, false, 1},
    };
    for (const Accepted& c : cases) {
        // Names the row in a failure message, since all rows fail on the same source lines.
        SCOPED_TRACE(c.attributes);
        Parsed p = parse(file(std::string("<Tag Name=\"c\" masterId=\"1\" IOA=\"1001\" ") + c.attributes + "/>"));
        ASSERT_TRUE(p.config);
        // An accepted tag must also be accepted silently; a config alone would not show that.
        EXPECT_EQ(p.err, "");
        const MasterConnectionConfig& m = p.config->masters[0];
        // Fatal on purpose: commandTags[0] is read below and must exist.
        ASSERT_EQ(m.commandTags.size(), 1u);
        std::shared_ptr<TagConfig> tag = m.tagManager->getTagByIOA(1001);
        ASSERT_TRUE(tag);
        // Compares pointers: the command list and the tag manager must share one tag object, not
        // hold equal copies.
        EXPECT_EQ(m.commandTags[0].tag, tag);
        EXPECT_EQ(tag->commandType, c.typeId);
        // Parsing merely lists the command tags. The tag finds a tracker once forConnection has
        // run, so this check has to stay ahead of that call.
        EXPECT_FALSE(tag->commandTracker());
        const auto tracker = CommandTracker::forConnection(m);
        ASSERT_TRUE(tracker);
        EXPECT_EQ(tag->commandTracker(), tracker);
        CommandTracker::Status s;
        // The tag's slot number is its key into the tracker. Fatal, because s is read below and is
        // meaningful just when the lookup succeeded.
        ASSERT_TRUE(tracker->status(tag->commandSlot, s));
        EXPECT_EQ(s.typeId, c.typeId);
        EXPECT_EQ(s.ioa, c.ioa);
        // Nothing has been submitted yet, so the command has no outcome to report.
        EXPECT_EQ(s.state, CommandState::None);
        // The tracker also finds a command by type and command address. For the fifth row that
        // pair is 50 and 5001, not 50 and 1001.
        EXPECT_TRUE(tracker->hasCommand(c.typeId, c.ioa));
    }
}

TEST(CommandConfig, QualifierSelectAndTimeoutReachTheFrame) {
    // What the tag asks for is what the tracker encodes: checked through the
    // first frame it queues.
    Parsed p = parse(file("<Tag Name=\"c\" Type=\"AI\" masterId=\"1\" IOA=\"9\" Command=\"C_SE_NB_1\" "
                          "CommandIOA=\"0x10\" Qualifier=\"3\" Select=\"1\"/>"));
    // A bad command attribute costs the tag, not the file: the config is still returned.
    ASSERT_TRUE(p.config);
    // "0x10" is not a decimal address: the tag is skipped.
    EXPECT_EQ(p.err, "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandIOA: '0x10' is not an address 0..16777215: the command tag is skipped\n");
    // The same tag with the address in decimal. 16 equals 0x10, so the notation is the one thing
    // that differs from the skipped tag.
    Parsed q = parse(file("<Tag Name=\"c\" Type=\"AI\" masterId=\"1\" IOA=\"9\" Command=\"C_SE_NB_1\" "
                          "CommandIOA=\"16\" Qualifier=\"3\" Select=\"1\"/>"));
    ASSERT_TRUE(q.config);
    auto tracker = CommandTracker::forConnection(q.config->masters[0]);
    ASSERT_TRUE(tracker);
    std::vector<std::vector<uint8_t>> sent;
    // Stands in for the connection's sender. It copies the octets into sent, which it holds by
    // reference.
    tracker->attach([&](const uint8_t* a, std::size_t n) { sent.emplace_back(a, a + n); });
    // Has to come before the submit: the test expects the frame to have reached the sender by the
    // time submit returns.
    tracker->dataTransferStarted();
    const auto now = std::chrono::steady_clock::now();
    // Slot 0 is the connection's first and here sole command tag. The submit takes the moment on
    // both the steady and the wall clock.
    ASSERT_EQ(tracker->submit(0, -5, now, std::chrono::system_clock::now()), CommandTracker::Submit::Queued);
    // Fatal, as sent[0] is read next. In that frame 0x31 is type 49, 0x01 one object, 0x06 the
    // cause activation and 0x00 the originator. Numbers go low octet first: 07 00 is address 7, 10
    // 00 00 is object 16, and -5 is 0xFFFB, sent as FB FF. The last octet is 0x80 for select plus
    // 3, giving 0x83.
    ASSERT_EQ(sent.size(), 1u);
    // Type 49, CA 7, IOA 16, -5, QOS select + QL 3.
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x31, 0x01, 0x06, 0x00, 0x07, 0x00, 0x10, 0x00, 0x00, 0xFB, 0xFF, 0x83}));
    // The sender refers to sent, which is destroyed before tracker at the end of the test, so it
    // is taken off first.
    tracker->detach();
}

// An attribute set that is refused, and the complete error output expected for it, newline
// included, so that an extra message fails the row too.
struct Skipped {
    const char* attributes;
    const char* line;
};

// Puts the refused tag between two good ones. If it used up an index, z would stand at 2 instead
// of 1.
TEST(CommandConfig, SkippedTagsTakeNoIndex) {
    // The qualifier's limit depends on the command type: 31 for C_SC_NA_1, 127 for C_SE_NA_1, and
    // nothing but 0 for C_BO_NA_1. An attribute that is present but empty counts as a wrong value,
    // not as absent. Select is refused for C_BO types whether it comes from Select="1" or is
    // implied by Type DO_S.
    const Skipped cases[] = {
        {"Type=\"DO\" Command=\"C_XX_NA_1\"", "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Command: 'C_XX_NA_1' is not a command type: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"\"", "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Command: '' is not a command type: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_IC_NA_1\"", "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Command: 'C_IC_NA_1' is not a command type: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" CommandIOA=\"16777216\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandIOA: '16777216' is not an address 0..16777215: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" CommandIOA=\"-1\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandIOA: '-1' is not an address 0..16777215: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" CommandIOA=\"1.5\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandIOA: '1.5' is not an address 0..16777215: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" CommandIOA=\"\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandIOA: '' is not an address 0..16777215: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" Qualifier=\"32\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Qualifier: '32' is not a qualifier 0..31: the command tag is skipped\n"},
        {"Type=\"AI\" Command=\"C_SE_NA_1\" Qualifier=\"128\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Qualifier: '128' is not a qualifier 0..127: the command tag is skipped\n"},
        {"Type=\"DI\" Command=\"C_BO_NA_1\" Qualifier=\"1\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Qualifier: '1' is not 0 (the type has no qualifier): the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" Select=\"yes\"", "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Select: 'yes' is not 0 or 1: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" Select=\"2\"", "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Select: '2' is not 0 or 1: the command tag is skipped\n"},
        {"Type=\"DI\" Command=\"C_BO_NA_1\" Select=\"1\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Command: 'C_BO_NA_1' has no select (S/E); drop Select or Type DO_S: the command tag is skipped\n"},
        {"Type=\"DO_S\" Command=\"C_BO_TA_1\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Command: 'C_BO_TA_1' has no select (S/E); drop Select or Type DO_S: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" CommandTimeout=\"0\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandTimeout: '0' is not a number of seconds 1..3600: the command tag is skipped\n"},
        {"Type=\"DO\" Command=\"C_SC_NA_1\" CommandTimeout=\"3601\"",
         "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute CommandTimeout: '3601' is not a number of seconds 1..3600: the command tag is skipped\n"},
    };
    for (const Skipped& c : cases) {
        SCOPED_TRACE(c.attributes);
        Parsed p = parse(file(std::string("<Tag Name=\"a\" Type=\"DI\" masterId=\"1\" IOA=\"1\"/>") +
                              "<Tag Name=\"c\" masterId=\"1\" IOA=\"1001\" " + c.attributes + "/>" +
                              "<Tag Name=\"z\" Type=\"DI\" masterId=\"1\" IOA=\"2\"/>"));
        ASSERT_TRUE(p.config);
        EXPECT_EQ(p.err, c.line);
        // The whole tag is dropped, not just its command: it cannot be found as a monitoring tag
        // either.
        EXPECT_FALSE(p.config->masters[0].tagManager->getTagByIOA(1001));
        EXPECT_TRUE(p.config->masters[0].commandTags.empty());
        // The index table is global and each row parses anew. The count stays 2 in every row, so a
        // parse replaces the entries of the one before instead of adding to them.
        ASSERT_EQ(g_tagIndex.size(), 2u);
        EXPECT_EQ(g_tagIndex.at(1)->name, "z");
    }
}

TEST(CommandConfig, NoCommandsToTheBroadcastOrATruncatedCommonAddress) {
    // SlaveAddress as the file has it: every command tag of the connection is
    // skipped, its monitoring tags stay.
    const struct {
        // The common address has 16 bits, and the row's value is cut to fit: 70000 - 65536 = 4464,
        // 131071 is 0x1FFFF and becomes 0xFFFF = 65535, and -2 becomes 65534. What counts is
        // whether the value survives the cut unchanged: 65534 is kept, while -2 is refused
        // although it ends at the same address.
        int slaveAddress;
        const char* why;  // empty: the command tag is kept
    } cases[] = {
        {65535, "would go to the broadcast address 65535 (SlaveAddress 65535), which every station takes"},
        {-1, "would go to the broadcast address 65535 (SlaveAddress -1), which every station takes"},
        {131071, "would go to the broadcast address 65535 (SlaveAddress 131071), which every station takes"},
        {70000, "would go to common address 4464, the low 16 bits of SlaveAddress 70000"},
        {65536, "would go to common address 0, the low 16 bits of SlaveAddress 65536"},
        {-2, "would go to common address 65534, the low 16 bits of SlaveAddress -2"},
        {65534, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slaveAddress);
        Parsed p = parse(file("<Tag Name=\"s\" Type=\"DI\" masterId=\"1\" IOA=\"1\"/>"
                              "<Tag Name=\"c\" Type=\"DO\" masterId=\"1\" IOA=\"1001\" Command=\"C_SC_NA_1\"/>",
                              "", c.slaveAddress));
        ASSERT_TRUE(p.config);
        const MasterConnectionConfig& m = p.config->masters[0];
        // Checked ahead of the branch, so it holds for kept and refused command tags alike.
        EXPECT_TRUE(m.tagManager->getTagByIOA(1));
        // An empty reason marks a row whose command tag is kept. The checks after this block are
        // for refused tags, hence the continue.
        if (*c.why == '\0') {
            EXPECT_EQ(p.err, "");
            EXPECT_EQ(m.commandTags.size(), 1u);
            continue;
        }
        EXPECT_EQ(p.err, std::string("Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute Command: "
                                     "'C_SC_NA_1' ") +
                             c.why + ": the command tag is skipped\n");
        EXPECT_FALSE(m.tagManager->getTagByIOA(1001));
        EXPECT_TRUE(m.commandTags.empty());
    }
}

// Without CommandIOA the command would take the tag's own IOA. 16777216 is one past the limit, and
// the message names IOA, since the tag fails before its command attributes matter.
TEST(CommandConfig, AddressOutsideThreeOctetsFromTheTagsIoa) {
    Parsed p = parse(file("<Tag Name=\"c\" Type=\"DO\" masterId=\"1\" IOA=\"16777216\" Command=\"C_SC_NA_1\"/>"));
    ASSERT_TRUE(p.config);
    // Every tag's IOA is checked first (a monitoring tag needs the same range).
    EXPECT_EQ(p.err, "Tag Name=\"c\", MasterConnection masterId=1 name=\"North\", attribute IOA: '16777216' is not an information object address (0 to 16777215): the tag is skipped\n");
}

TEST(CommandConfig, OneCommandAddressPerTypeAndConnection) {
    // A status tag on 1001 and its command on 1001 share an address of
    // different types; a second command of the same type on it is skipped,
    // as its confirmations could not be told apart.
    Parsed p = parse(file("<Tag Name=\"s\" Type=\"DI\" masterId=\"1\" IOA=\"1001\"/>"
                          "<Tag Name=\"c1\" Type=\"DO\" masterId=\"1\" IOA=\"2001\" Command=\"C_SC_NA_1\" "
                          "CommandIOA=\"1001\"/>"
                          "<Tag Name=\"c2\" Type=\"DO\" masterId=\"1\" IOA=\"2002\" Command=\"C_SC_NA_1\" "
                          "CommandIOA=\"1001\"/>"
                          "<Tag Name=\"c3\" Type=\"DO\" masterId=\"1\" IOA=\"2003\" Command=\"C_SC_TA_1\" "
                          "CommandIOA=\"1001\"/>"));
    ASSERT_TRUE(p.config);
    EXPECT_EQ(p.err, "Tag Name=\"c2\", MasterConnection masterId=1 name=\"North\", attribute CommandIOA: command address 1001 is already used by another command tag of this type: the command tag is skipped\n");
    // c3 is kept on address 1001 because C_SC_TA_1 is another type than C_SC_NA_1. With c2 gone,
    // s, c1 and c3 take the indices 0, 1 and 2.
    EXPECT_EQ(g_tagIndex.size(), 3u);
    EXPECT_EQ(g_tagIndex.at(2)->name, "c3");
}

// The second tag's command attributes are valid; it fails on its name, in the tag manager. Its
// command must then not be registered either, or the tracker would hold a command that no tag
// stands for.
TEST(CommandConfig, RefusedDuplicateGetsNoCommandSlot) {
    Parsed p = parse(file("<Tag Name=\"c\" Type=\"DO\" masterId=\"1\" IOA=\"1\" Command=\"C_SC_NA_1\"/>"
                          "<Tag Name=\"c\" Type=\"DO\" masterId=\"1\" IOA=\"2\" Command=\"C_SC_NA_1\"/>"));
    ASSERT_TRUE(p.config);
    // The tag manager logs the refusal ("Duplicate tag name: c").
    auto tracker = CommandTracker::forConnection(p.config->masters[0]);
    ASSERT_TRUE(tracker);
    // 45 is C_SC_NA_1. Neither tag has a CommandIOA, so the addresses asked for are the tags' own:
    // 1 for the kept tag, 2 for the refused one.
    EXPECT_TRUE(tracker->hasCommand(45, 1));
    EXPECT_FALSE(tracker->hasCommand(45, 2));
}

TEST(CommandConfig, WithoutCommandAttributeNothingChanges) {
    // CommandIOA and friends alone make no command tag, and no tracker exists.
    Parsed p = parse(file("<Tag Name=\"t\" Type=\"DO_S\" masterId=\"1\" IOA=\"5\" CommandIOA=\"x\" Select=\"9\"/>"));
    ASSERT_TRUE(p.config);
    // "x" and "9" would be refused on a command tag. Without Command they draw no message.
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(p.config->masters[0].commandTags.empty());
    // An empty pointer is the normal answer for a connection without command tags, so callers have
    // to test it.
    EXPECT_FALSE(CommandTracker::forConnection(p.config->masters[0]));
    // Type 0 marks a tag that commands nothing. DO_S by itself does not make a command tag.
    EXPECT_EQ(p.config->masters[0].tagManager->getTagByIOA(5)->commandType, 0);
    // Both periodic commands are off unless their element is in the file.
    EXPECT_FALSE(p.config->masters[0].control.clockSync);
    EXPECT_FALSE(p.config->masters[0].control.counterInterrogation);
}

// Elements placed inside <Protocol> and what they should leave in the connection's ControlConfig.
// The intervals and the qualifier are compared just for an element that is expected to be
// accepted.
struct ControlCase {
    const char* elements;
    const char* err;
    bool clockSync;
    uint32_t clockInterval;
    bool counters;
    uint32_t counterInterval;
    uint8_t qcc;
};

TEST(CommandConfig, ClockSyncAndCounterInterrogation) {
    // The lower limits differ: interval 0 is accepted for ClockSync and refused for
    // CounterInterrogation. A missing interval is reported like an empty one. Without the
    // qualifier attribute the value is 5, and 256 is the first value that no longer fits an octet;
    // it drops the whole element although its interval is good.
    const ControlCase cases[] = {
        {"<ClockSync interval=\"60\"/>", "", true, 60, false, 0, 5},
        {"<ClockSync interval=\"0\"/>", "", true, 0, false, 0, 5},
        {"<ClockSync/>", "MasterConnection masterId=1 name=\"North\", Protocol/ClockSync attribute interval: '' is not a number of seconds 0..86400: the element is ignored\n", false, 0,
         false, 0, 5},
        {"<ClockSync interval=\"-5\"/>", "MasterConnection masterId=1 name=\"North\", Protocol/ClockSync attribute interval: '-5' is not a number of seconds 0..86400: the element is ignored\n",
         false, 0, false, 0, 5},
        {"<CounterInterrogation interval=\"300\"/>", "", false, 0, true, 300, 5},
        {"<CounterInterrogation interval=\"10\" qualifier=\"69\"/>", "", false, 0, true, 10, 69},
        {"<CounterInterrogation interval=\"0\"/>",
         "MasterConnection masterId=1 name=\"North\", Protocol/CounterInterrogation attribute interval: '0' is not a number of seconds 1..86400: the element is ignored\n", false, 0, false, 0,
         5},
        {"<CounterInterrogation interval=\"10\" qualifier=\"256\"/>",
         "MasterConnection masterId=1 name=\"North\", Protocol/CounterInterrogation attribute qualifier: '256' is not a QCC 0..255: the element is ignored\n", false, 0, false, 0, 5},
        {"<ClockSync interval=\"5\"/><CounterInterrogation interval=\"7\" qualifier=\"1\"/>", "", true, 5, true, 7, 1},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.elements);
        Parsed p = parse(file("", c.elements));
        ASSERT_TRUE(p.config);
        EXPECT_EQ(p.err, c.err);
        const ControlConfig& control = p.config->masters[0].control;
        EXPECT_EQ(control.clockSync, c.clockSync);
        // A refused element makes no promise about its interval, so the number is left out of the
        // comparison.
        if (c.clockSync) {
            EXPECT_EQ(control.clockSyncInterval, c.clockInterval);
        }
        EXPECT_EQ(control.counterInterrogation, c.counters);
        if (c.counters) {
            EXPECT_EQ(control.counterInterval, c.counterInterval);
            EXPECT_EQ(control.counterQualifier, c.qcc);
        }
    }
}

}  // namespace
