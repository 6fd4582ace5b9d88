// The opt-in field settings of a connection as the parser reads them: every
// value accepted into the connection's settings, every refusal with the
// driver's fixed line and the detail line saying where and why, and a file
// without them read exactly as before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/MasterConfigParser.h"
#include "support/CaptureFd.h"
#include "support/TempFile.h"

namespace {

// One line per element, so each case knows its line numbers.
const std::string kBase =
    "<?xml version=\"1.0\"?>\n"                                               // 1
    "<Options>\n"                                                             // 2
    "  <Version>1.0</Version>\n"                                              // 3
    "  <GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel><MaxMasters>4</MaxMasters></GlobalOptions>\n"  // 4
    "  <Masters>\n"                                                           // 5
    "    <MasterConnection masterId=\"1\" name=\"RTU1\">\n"                   // 6
    "      <Network>\n"                                                       // 7
    "        <IpAddress>127.0.0.1</IpAddress>\n"                              // 8
    "        <Port>2404</Port>\n"                                             // 9
    "      </Network>\n"                                                      // 10
    "      <Protocol>\n"                                                      // 11
    "        <SlaveAddress>1</SlaveAddress>\n"                                // 12
    "        <GiInterval>60</GiInterval>\n"                                   // 13
    "        <WindowParameters>\n"                                            // 14
    "          <K>12</K>\n"                                                   // 15
    "          <W>8</W>\n"                                                    // 16
    "        </WindowParameters>\n"                                           // 17
    "        <Timers>\n"                                                      // 18
    "          <T0>30</T0>\n"                                                 // 19
    "          <T1>15</T1>\n"                                                 // 20
    "          <T2>10</T2>\n"                                                 // 21
    "          <T3>20</T3>\n"                                                 // 22
    "        </Timers>\n"                                                     // 23
    "        <!-- settings -->\n"                                             // 24
    "      </Protocol>\n"                                                     // 25
    "    </MasterConnection>\n"                                               // 26
    "  </Masters>\n"                                                          // 27
    "  <Tags><Tag Name=\"A\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/></Tags>\n"  // 28
    "</Options>\n";                                                           // 29

// Applies the pairs in order, each to the text left by the ones before it, and replaces just the
// first match. kBase itself stays untouched because the work is done on a copy. A replacement must
// hold no newline, or the line numbers expected further down shift. The search text must also be
// unique enough: "<K>12<" carries the opening tag and the next bracket, so it matches the whole
// value, and "<K>0<" leaves the closing tag intact.
std::string edited(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string s = kBase;
    for (const auto& [from, to] : edits) {
        const auto at = s.find(from);
        // A search text that no longer matches would otherwise leave the case testing an unedited
        // file, and replace() at npos would throw. ADD_FAILURE is non-fatal, so it also works in a
        // function that returns a value, where the ASSERT macros do not compile. The remaining
        // edits are still applied.
        if (at == std::string::npos) ADD_FAILURE() << "no '" << from << "' in the base file";
        else s.replace(at, from.size(), to);
    }
    return s;
}
// kBase with `element` on line 24 (one line, no newline of its own).
std::string withSetting(const std::string& element) { return edited({{"<!-- settings -->", element}}); }

const std::string kConn = ": MasterConnection masterId=1 name=\"RTU1\", ";

// Runs the parser on a real file holding the text and hands back three things: the config, what
// was written to standard error meanwhile, and the path of the file. The path is known only once
// the file has been created, yet refusals print it, so the caller needs it to build the expected
// message.
std::shared_ptr<MasterConfig> parse(const std::string& text, std::string& err, std::string& path) {
    TempFile f(text);
    path = f.path();
    // Descriptor 2 is standard error. The capture starts after the temporary file is set up and
    // right before the parser call, so err holds the output of that call.
    CaptureFd capture(2);
    auto config = MasterConfigParser::parseFromFile(f.path());
    // Read after the parser has returned, which is why the config is kept in a local instead of
    // being returned directly.
    err = capture.text();
    return config;
}

TEST(FieldSettingsConfig, RefusedValuesWriteTheFixedLineThenWhereAndWhy) {
    const struct {
        const char* label;
        std::string text;
        // Ends with its own newline, unlike detail, which gets one when the two are joined for the
        // comparison.
        std::string fixedLine;
        // Starts with the line number as text, since the path and a colon are put in front of it
        // at run time.
        std::string detail;  // after "PATH:"
    } cases[] = {
        {"Apply not a flag", edited({{"<WindowParameters>", "<WindowParameters Apply=\"yes\">"}}),
         "Invalid WindowParameters\n", "14" + kConn + "Protocol/WindowParameters attribute Apply: 'yes' is not 0 or 1"},
        {"k of 0", edited({{"<WindowParameters>", "<WindowParameters Apply=\"1\">"}, {"<K>12<", "<K>0<"}}),
         "Invalid WindowParameters\n", "15" + kConn + "Protocol/WindowParameters/K: 0 is not a window of 1 to 255 I-frames"},
        {"k beyond the driver", edited({{"<WindowParameters>", "<WindowParameters Apply=\"1\">"}, {"<K>12<", "<K>256<"}}),
         "Invalid WindowParameters\n", "15" + kConn + "Protocol/WindowParameters/K: 256 is not a window of 1 to 255 I-frames"},
        {"w of 0", edited({{"<WindowParameters>", "<WindowParameters Apply=\"1\">"}, {"<W>8<", "<W>0<"}}),
         "Invalid WindowParameters\n", "16" + kConn + "Protocol/WindowParameters/W: 0 is not a window of 1 to 255 I-frames"},
        {"w above k", edited({{"<WindowParameters>", "<WindowParameters Apply=\"1\">"}, {"<W>8<", "<W>13<"}}),
         "Invalid WindowParameters\n",
         "16" + kConn +
             "Protocol/WindowParameters/W: 13 is above K (12): the outstation would wait for an acknowledgement the "
             "driver holds back"},
        {"Timers Apply not a flag", edited({{"<Timers>", "<Timers Apply=\"true\">"}}), "Invalid Timers\n",
         "18" + kConn + "Protocol/Timers attribute Apply: 'true' is not 0 or 1"},
        {"t0 of 0", edited({{"<Timers>", "<Timers Apply=\"1\">"}, {"<T0>30<", "<T0>0<"}}), "Invalid Timers\n",
         "19" + kConn + "Protocol/Timers/T0: 0 is not a time of 1 to 255 seconds"},
        {"t1 beyond the driver", edited({{"<Timers>", "<Timers Apply=\"1\">"}, {"<T1>15<", "<T1>256<"}}),
         "Invalid Timers\n", "20" + kConn + "Protocol/Timers/T1: 256 is not a time of 1 to 255 seconds"},
        {"t3 negative", edited({{"<Timers>", "<Timers Apply=\"1\">"}, {"<T3>20<", "<T3>-1<"}}), "Invalid Timers\n",
         "22" + kConn + "Protocol/Timers/T3: -1 is not a time of 1 to 255 seconds"},
        {"t2 equal to t1", edited({{"<Timers>", "<Timers Apply=\"1\">"}, {"<T2>10<", "<T2>15<"}}), "Invalid Timers\n",
         "21" + kConn +
             "Protocol/Timers/T2: 15 is not below T1 (15): the outstation would close the connection before the "
             "acknowledgement"},
        {"time base unknown", withSetting("<TimeBase>GMT</TimeBase>"), "Invalid TimeBase\n",
         "24" + kConn + "Protocol/TimeBase: 'GMT' is not LocalStandard, Local or UTC"},
        {"time base in lower case", withSetting("<TimeBase>utc</TimeBase>"), "Invalid TimeBase\n",
         "24" + kConn + "Protocol/TimeBase: 'utc' is not LocalStandard, Local or UTC"},
        {"originator above 255", withSetting("<OriginatorAddress>256</OriginatorAddress>"),
         "Invalid OriginatorAddress\n",
         "24" + kConn + "Protocol/OriginatorAddress: '256' is not an originator address of 0 to 255"},
        {"originator a word", withSetting("<OriginatorAddress>one</OriginatorAddress>"),
         "Invalid OriginatorAddress\n",
         "24" + kConn + "Protocol/OriginatorAddress: 'one' is not an originator address of 0 to 255"},
        {"group 0", withSetting("<GroupInterrogation group=\"0\" interval=\"60\"/>"), "Invalid GroupInterrogation\n",
         "24" + kConn + "Protocol/GroupInterrogation attribute group: '0' is not a group of 1 to 16"},
        {"group 17", withSetting("<GroupInterrogation group=\"17\" interval=\"60\"/>"), "Invalid GroupInterrogation\n",
         "24" + kConn + "Protocol/GroupInterrogation attribute group: '17' is not a group of 1 to 16"},
        {"group without interval", withSetting("<GroupInterrogation group=\"2\"/>"), "Invalid GroupInterrogation\n",
         "24" + kConn + "Protocol/GroupInterrogation attribute interval: the attribute is missing"},
        {"group interval negative", withSetting("<GroupInterrogation group=\"2\" interval=\"-5\"/>"),
         "Invalid GroupInterrogation\n",
         "24" + kConn + "Protocol/GroupInterrogation attribute interval: '-5' is not a number of seconds 0 to 86400"},
        {"group twice",
         withSetting("<GroupInterrogation group=\"2\" interval=\"5\"/><GroupInterrogation group=\"2\" interval=\"9\"/>"),
         "Invalid GroupInterrogation\n",
         "24" + kConn + "Protocol/GroupInterrogation attribute group: group 2 is already interrogated by an earlier element"},
        {"normalized scale other", withSetting("<NormalizedScale>32767</NormalizedScale>"), "Invalid NormalizedScale\n",
         "24" + kConn +
             "Protocol/NormalizedScale: '32767' is not 32768 (leave the element out for the driver's own scale)"},
        {"time tags other", withSetting("<InterrogationTimeTags>yes</InterrogationTimeTags>"),
         "Invalid InterrogationTimeTags\n",
         "24" + kConn +
             "Protocol/InterrogationTimeTags: 'yes' is not accept (leave the element out to drop such answers)"},
        {"Host and IpAddress", edited({{"</IpAddress>", "</IpAddress><Host>rtu1</Host>"}}), "Invalid Network config\n",
         "8" + kConn + "Network/Host: both <IpAddress> and <Host>: give one of them"},
        {"Host empty", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host></Host>"}}), "Invalid Network config\n",
         "8" + kConn + "Network/Host: the element is empty"},
        {"Host with a space", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host>rtu 1</Host>"}}),
         "Invalid Network config\n", "8" + kConn + "Network/Host: 'rtu 1' is not a DNS name, an IPv4 or an IPv6 address"},
        {"Host with a port", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host>rtu1:2404</Host>"}}),
         "Invalid Network config\n",
         "8" + kConn + "Network/Host: 'rtu1:2404' is not a DNS name, an IPv4 or an IPv6 address"},
        {"Host label ending in a hyphen", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host>rtu-.site</Host>"}}),
         "Invalid Network config\n",
         "8" + kConn + "Network/Host: 'rtu-.site' is not a DNS name, an IPv4 or an IPv6 address"},
    };
    for (const auto& c : cases) {
        // Adds the label to any failure reported in this iteration; without it a failure in the
        // table would not say which case it belongs to.
        SCOPED_TRACE(c.label);
        std::string err, path;
        // Must come before the next check, because this call fills err and path. A non-fatal
        // EXPECT lets the message be compared even when a config was wrongly returned.
        EXPECT_EQ(parse(c.text, err, path), nullptr);
        // Compares the whole captured text, so an extra or repeated message fails as well. For "k
        // of 0" it must be "Invalid WindowParameters", a newline, then the path, ":15:
        // MasterConnection masterId=1 name="RTU1", Protocol/WindowParameters/K: 0 is not a window
        // of 1 to 255 I-frames" and a final newline.
        EXPECT_EQ(err, c.fixedLine + path + ":" + c.detail + "\n");
    }
}

// The counterpart of the refusals, with values chosen at the edges of what is allowed. "Apply 0 is
// as absent" sets K to 0, which is refused under Apply="1", and so shows that the window values
// are not range-checked while the flag is 0.
TEST(FieldSettingsConfig, AcceptedValuesReachTheConnectionsSettings) {
    const struct {
        const char* label;
        std::string text;
        // A plain function pointer, so the lambdas in the table must not capture anything; each
        // sees just the connection it is given.
        void (*check)(const MasterConnectionConfig&);
    } cases[] = {
        {"none of them: as before", kBase,
         [](const MasterConnectionConfig& c) {
             const FieldSettings& s = c.settings;
             // kBase does contain K, W and the four timers, but without an Apply attribute. Their
             // mere presence must not switch the settings on.
             EXPECT_FALSE(s.applyWindow);
             EXPECT_FALSE(s.applyTimers);
             EXPECT_EQ(s.timeBase, TimeBase::LocalStandard);
             EXPECT_EQ(s.originatorAddress, 0);
             EXPECT_TRUE(s.groupInterrogations.empty());
             EXPECT_FALSE(s.normalizedScale32768);
             EXPECT_FALSE(s.acceptInterrogationTimeTags);
             // False because kBase names its address with IpAddress, not Host.
             EXPECT_FALSE(c.network.byHost);
         }},
        {"Apply 0 is as absent", edited({{"<WindowParameters>", "<WindowParameters Apply=\"0\">"}, {"<K>12<", "<K>0<"}}),
         [](const MasterConnectionConfig& c) { EXPECT_FALSE(c.settings.applyWindow); }},
        {"window at its limits",
         edited({{"<WindowParameters>", "<WindowParameters Apply=\"1\">"}, {"<K>12<", "<K>255<"}, {"<W>8<", "<W>255<"}}),
         [](const MasterConnectionConfig& c) {
             // W equal to K is accepted, here 255 and 255; only a W above K is refused.
             EXPECT_TRUE(c.settings.applyWindow);
             EXPECT_EQ(c.protocol.k, 255);
             EXPECT_EQ(c.protocol.w, 255);
         }},
        {"window of one", edited({{"<WindowParameters>", "<WindowParameters Apply=\"1\">"}, {"<K>12<", "<K>1<"}, {"<W>8<", "<W>1<"}}),
         [](const MasterConnectionConfig& c) { EXPECT_EQ(c.protocol.k, 1); }},
        {"timers for a slow link",
         edited({{"<Timers>", "<Timers Apply=\"1\">"}, {"<T0>30<", "<T0>255<"}, {"<T1>15<", "<T1>45<"},
                 {"<T2>10<", "<T2>44<"}, {"<T3>20<", "<T3>1<"}}),
         [](const MasterConnectionConfig& c) {
             // T2 of 44 against T1 of 45 is the closest pair allowed, as equal values are refused.
             // T0 sits at the upper limit of 255 and T3 at the lower limit of 1, which also shows
             // that T3 may be shorter than T1.
             EXPECT_TRUE(c.settings.applyTimers);
             EXPECT_EQ(c.protocol.t0, 255);
             EXPECT_EQ(c.protocol.t1, 45);
             EXPECT_EQ(c.protocol.t2, 44);
             EXPECT_EQ(c.protocol.t3, 1);
         }},
        {"Local", withSetting("<TimeBase>Local</TimeBase>"),
         [](const MasterConnectionConfig& c) { EXPECT_EQ(c.settings.timeBase, TimeBase::Local); }},
        {"UTC with spaces", withSetting("<TimeBase> UTC </TimeBase>"),
         [](const MasterConnectionConfig& c) { EXPECT_EQ(c.settings.timeBase, TimeBase::Utc); }},
        {"LocalStandard", withSetting("<TimeBase>LocalStandard</TimeBase>"),
         [](const MasterConnectionConfig& c) { EXPECT_EQ(c.settings.timeBase, TimeBase::LocalStandard); }},
        {"originator 255", withSetting("<OriginatorAddress>255</OriginatorAddress>"),
         [](const MasterConnectionConfig& c) { EXPECT_EQ(c.settings.originatorAddress, 255); }},
        {"groups 1 and 16",
         withSetting("<GroupInterrogation group=\"16\" interval=\"0\"/><GroupInterrogation group=\"1\" interval=\"86400\"/>"),
         [](const MasterConnectionConfig& c) {
             // Guards the subscripts below. ASSERT returns from this lambda only, so the loop in
             // the test goes on with the next case.
             ASSERT_EQ(c.settings.groupInterrogations.size(), 2u);
             // Group 16 comes first in the file and stays first: entries keep the order of the
             // elements and are not sorted by group.
             EXPECT_EQ(c.settings.groupInterrogations[0].group, 16);
             // An interval of 0 is valid and still yields an entry.
             EXPECT_EQ(c.settings.groupInterrogations[0].interval, 0u);
             EXPECT_EQ(c.settings.groupInterrogations[1].group, 1);
             // The upper limit of the range, 24 hours of 3600 seconds.
             EXPECT_EQ(c.settings.groupInterrogations[1].interval, 86400u);
         }},
        {"scale 32768", withSetting("<NormalizedScale>32768</NormalizedScale>"),
         [](const MasterConnectionConfig& c) { EXPECT_TRUE(c.settings.normalizedScale32768); }},
        {"accept", withSetting("<InterrogationTimeTags>accept</InterrogationTimeTags>"),
         [](const MasterConnectionConfig& c) { EXPECT_TRUE(c.settings.acceptInterrogationTimeTags); }},
        {"Host name", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host>rtu-1.substation.example.</Host>"}}),
         [](const MasterConnectionConfig& c) {
             EXPECT_TRUE(c.network.byHost);
             // The text of Host lands in the same field as that of IpAddress, with the trailing
             // dot of the name kept.
             EXPECT_EQ(c.network.ipAddress, "rtu-1.substation.example.");
         }},
        {"Host IPv6", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host>fd00::12:1</Host>"}}),
         [](const MasterConnectionConfig& c) { EXPECT_EQ(c.network.ipAddress, "fd00::12:1"); }},
        {"Host IPv4", edited({{"<IpAddress>127.0.0.1</IpAddress>", "<Host>10.0.0.7</Host>"}}),
         [](const MasterConnectionConfig& c) { EXPECT_TRUE(c.network.byHost); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string err, path;
        const auto config = parse(c.text, err, path);
        // Fatal, because the config is dereferenced below; a refusal here ends the test without
        // running the later cases. The captured text is appended to show the parser's reason.
        ASSERT_NE(config, nullptr) << err;
        // An accepted file must leave standard error empty, so even a warning fails the case.
        EXPECT_EQ(err, "");
        // kBase defines a single connection, hence index 0. at() throws if the list is empty,
        // where operator[] would be undefined behaviour.
        c.check(config->masters.at(0));
    }
}

}  // namespace
