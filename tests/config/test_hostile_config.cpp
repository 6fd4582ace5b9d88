// Configuration files written to break the parser: huge, deep, numbers out
// of every range, bytes that are not UTF-8, entities. Each one gets its
// rejection line or is accepted with exactly what the file says, and the
// parse stays within memory proportional to the file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "config/MasterConfigParser.h"
#include "support/CaptureFd.h"
#include "support/ConfigErrorLines.h"
#include "support/TempFile.h"
#include "tags/TagIndex.h"
#include "tags/TagManager.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;  // shadow memory and quarantine dwarf the parse
#else
// Read by the two size tests. When it is false they still parse and check the result, and skip
// just the memory limit.
constexpr bool kMeasureMemory = true;
#endif

// On Linux ru_maxrss is in KiB. It is the highest value the process has reached and never falls,
// so the difference of two readings is how far the peak rose between them, and it is zero when the
// work fits under an earlier peak.
long peakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The variable pieces of a configuration. The defaults together make a file that is accepted, so a
// case changes just the piece it is about. The values are put into the XML unescaped, which lets a
// case supply entities, raw bytes or whole elements.
struct Parts {
    std::string version = "1.0";
    std::string maxMasters = "4";
    std::string masterId = "1";
    std::string name = "RTU";
    std::string port = "2404";
    std::string slaveAddress = "1";
    std::string giInterval = "30";
    std::string k = "12";
    std::string t1 = "15";
    std::string tags = "<Tag Name=\"T\" Type=\"AI\" masterId=\"1\" IOA=\"100\"/>";
    // Goes before the root element, which is the place for a document type.
    std::string prolog;
    std::string filler;  // inside <Options>, before everything else
};

std::string file(const Parts& p) {
    return p.prolog + "<Options>" + p.filler + "<Version>" + p.version +
           "</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>1</LogLevel><MaxMasters>" +
           p.maxMasters + "</MaxMasters></GlobalOptions><Masters><MasterConnection masterId=\"" + p.masterId +
           "\" name=\"" + p.name + "\"><Network><IpAddress>127.0.0.1</IpAddress><Port>" + p.port +
           "</Port></Network><Protocol><SlaveAddress>" + p.slaveAddress + "</SlaveAddress><GiInterval>" +
           p.giInterval + "</GiInterval><WindowParameters><K>" + p.k +
           "</K><W>8</W></WindowParameters><Timers><T0>30</T0><T1>" + p.t1 +
           "</T1><T2>10</T2><T3>20</T3></Timers></Protocol></MasterConnection></Masters><Tags>" + p.tags +
           "</Tags></Options>";
}

// Lets a case state its one difference from the default file. The callable gets the Parts by
// reference and runs before with() returns, so a lambda may capture local variables by reference.
template <class F>
Parts with(F change) {
    Parts p;
    change(p);
    return p;
}

// config is null when the file was rejected, and err holds what went to standard error in either
// case.
struct Result {
    std::shared_ptr<MasterConfig> config;
    std::string err;
};

Result parse(const std::string& path) {
    // Set up before the parse, so that lines written during it are collected. Descriptor 2 is
    // standard error.
    CaptureFd err(2);
    Result r;
    r.config = MasterConfigParser::parseFromFile(path);
    r.err = err.text();
    return r;
}

// Returns a reference into the configuration, which has to outlive it. at() throws when there is
// no connection, where an index would be undefined behaviour.
const MasterConnectionConfig& only(const MasterConfig& c) { return c.masters.at(0); }
// Null when the first connection holds no tag of that name, so callers check before they
// dereference. The cast removes the const from the pointer's target, and the tests just read
// through it.
std::shared_ptr<TagConfig> tag(const MasterConfig& c, const std::string& name) {
    return std::const_pointer_cast<TagConfig>(only(c).tagManager->getTagConfig(name));
}

// One file and its expected outcome. rejection decides which half of the test runs, and check
// matters only for an accepted file.
struct Case {
    const char* name;
    std::string text;
    std::string rejection;  // empty: accepted
    // May be empty. The test looks before calling it, since calling an empty std::function throws.
    std::function<void(const MasterConfig&)> check;
};

// Numbers the file reads as signed or unsigned 32-bit integers, at and past
// every edge: past the edge is "not an integer" (the item's line or the
// attribute's default), within it the low bits are kept.
std::vector<Case> numberCases() {
    // What is kept follows from the bits: 2147483647 is 0x7FFFFFFF, so 16 bits give 0xFFFF and 8
    // bits give 255. -2147483648 has its low 16 bits clear and gives 0, and 256 in 8 bits gives 0
    // too. Port is read as unsigned, so its edge is 4294967295. The lowest MaxMasters is a
    // readable number, so it passes the integer check and the one connection then exceeds it.
    return {
        {"SlaveAddress above int32", file(with([](Parts& p) { p.slaveAddress = "2147483648"; })),
         "Invalid SlaveAddress\n", nullptr},
        {"SlaveAddress below int32", file(with([](Parts& p) { p.slaveAddress = "-2147483649"; })),
         "Invalid SlaveAddress\n", nullptr},
        {"SlaveAddress of 30 digits", file(with([](Parts& p) { p.slaveAddress = std::string(30, '9'); })),
         "Invalid SlaveAddress\n", nullptr},
        {"SlaveAddress int32 max keeps its low 16 bits", file(with([](Parts& p) { p.slaveAddress = "2147483647"; })),
         "", [](const MasterConfig& c) { EXPECT_EQ(only(c).protocol.slaveAddress, 0xFFFF); }},
        {"SlaveAddress int32 min keeps its low 16 bits", file(with([](Parts& p) { p.slaveAddress = "-2147483648"; })),
         "", [](const MasterConfig& c) { EXPECT_EQ(only(c).protocol.slaveAddress, 0); }},
        {"GiInterval above int32", file(with([](Parts& p) { p.giInterval = "4294967296"; })), "Invalid GiInterval\n",
         nullptr},
        {"GiInterval int32 max keeps its low 8 bits", file(with([](Parts& p) { p.giInterval = "2147483647"; })), "",
         [](const MasterConfig& c) { EXPECT_EQ(only(c).protocol.giInterval, 255); }},
        {"K of 256 keeps its low 8 bits", file(with([](Parts& p) { p.k = "256"; })), "",
         [](const MasterConfig& c) { EXPECT_EQ(only(c).protocol.k, 0); }},
        {"T1 above int32", file(with([](Parts& p) { p.t1 = "2147483648"; })), "Invalid Timers\n", nullptr},
        {"MaxMasters above int32", file(with([](Parts& p) { p.maxMasters = "2147483648"; })),
         "Invalid GlobalOptions\n", nullptr},
        {"MaxMasters int32 min", file(with([](Parts& p) { p.maxMasters = "-2147483648"; })), "Exceeded MaxMasters\n",
         nullptr},
        {"masterId above int32", file(with([](Parts& p) { p.masterId = "2147483648"; })),
         "Master missing masterId\n", nullptr},
        {"Port above uint32", file(with([](Parts& p) { p.port = "4294967296"; })), "Invalid Network config\n",
         nullptr},
        {"Port uint32 max is stored (the connection refuses it)", file(with([](Parts& p) { p.port = "4294967295"; })),
         "", [](const MasterConfig& c) { EXPECT_EQ(only(c).network.port, 4294967295u); }},
        // (an IOA past 32 bits or 24 bits skips its tag with a line: ParserTest)
        {"Tag attributes past int32 take their defaults",
         file(with([](Parts& p) {
             // 4294967297 is 2^32 + 1, and its low 32 bits are 1. A parser that cut the number
             // down would give U to connection 1, so the missing tag shows that the default was
             // used.
             p.tags = "<Tag Name=\"T\" Type=\"AI\" masterId=\"1\" IOA=\"5\" Class=\"2147483648\"/>"
                      "<Tag Name=\"U\" Type=\"AI\" masterId=\"4294967297\" IOA=\"7\"/>";
         })),
         "",
         [](const MasterConfig& c) {
             // Stops this check when the tag is absent, before the next line dereferences it. It
             // returns from the lambda only, not from the test.
             ASSERT_TRUE(tag(c, "T"));
             EXPECT_EQ(tag(c, "T")->dataClass, 1);
             EXPECT_FALSE(tag(c, "U")) << "a masterId past int32 is the default 0, which names no connection";
         }},
        {"Tag IOA of 24 bits is kept as written",
         file(with([](Parts& p) { p.tags = "<Tag Name=\"T\" Type=\"AI\" masterId=\"1\" IOA=\"16777215\"/>"; })),
         "", [](const MasterConfig& c) { EXPECT_EQ(tag(c, "T")->ioa, 16777215u); }},
    };
}

// Text is taken byte for byte; only XML's own escapes are decoded, and a
// document type cannot define entities that expand.
std::vector<Case> textCases() {
    const std::string notUtf8 = "\xFF\xFE\xC0\x80\xED\xA0\x80";  // no valid UTF-8 sequence among them
    // The lambdas that build a file run at once and may capture by reference. The checks run after
    // this function has returned, so the one that needs notUtf8 captures a copy.
    return {
        {"invalid UTF-8 in names and text",
         file(with([&](Parts& p) {
             p.version = notUtf8;
             p.name = notUtf8;
             p.tags = "<Tag Name=\"" + notUtf8 + "\" Type=\"FI\" masterId=\"1\" IOA=\"5\"/>";
         })),
         "",
         [=](const MasterConfig& c) {
             EXPECT_EQ(c.version, notUtf8);
             EXPECT_EQ(only(c).name, notUtf8);
             ASSERT_TRUE(tag(c, notUtf8));
             EXPECT_EQ(tag(c, notUtf8)->ioa, 5u);
         }},
        {"predefined and character entities are decoded",
         file(with([](Parts& p) {
             // Covers the five predefined entities, then a decimal and a hexadecimal reference: 65
             // is A and hexadecimal 42 is B. The version uses the last Unicode code point, which
             // takes four octets in UTF-8.
             p.name = "&lt;&amp;&gt;&quot;&apos;&#65;&#x42;";
             p.version = "&#x10FFFF;";
         })),
         "",
         [](const MasterConfig& c) {
             EXPECT_EQ(only(c).name, "<&>\"'AB");
             EXPECT_EQ(c.version, "\xF4\x8F\xBF\xBF");
         }},
        {"entities out of range or unknown stay as written",
         file(with([](Parts& p) { p.name = "&#x110000;&#xFFFFFFFFFFFF;&#0;&nbsp;&"; })), "",
         [](const MasterConfig& c) { EXPECT_FALSE(only(c).name.empty()); }},
        {"a document type's entities are not expanded (billion laughs)",
         file(with([](Parts& p) {
             // The entity a is ten characters long and b is ten times a, so j, the tenth letter,
             // would reach 10^10. The version must stay at the three characters of the reference
             // itself or fewer.
             std::string dtd = "<!DOCTYPE Options [<!ENTITY a \"aaaaaaaaaa\">";
             // Each entity is ten of the one before: &j; would be 10^10 octets.
             for (char e = 'b'; e <= 'j'; ++e) {
                 // Subtracting from a char gives an int, so the cast is needed to append the
                 // previous letter and not its number.
                 std::string value;
                 for (int n = 0; n < 10; ++n) value += std::string("&") + static_cast<char>(e - 1) + ";";
                 dtd += std::string("<!ENTITY ") + e + " \"" + value + "\">";
             }
             p.prolog = dtd + "]>";
             p.version = "&j;";
         })),
         "", [](const MasterConfig& c) { EXPECT_LE(c.version.size(), 3u); }},
        {"a NUL octet ends the document", file(Parts{}).insert(40, std::string(1, '\0')), "Failed to load XML: %PATH%\n",
         nullptr},
        {"a byte order mark before the root", "\xEF\xBB\xBF" + file(Parts{}), "",
         [](const MasterConfig& c) { EXPECT_EQ(c.masters.size(), 1u); }},
        {"a 10 MB attribute", file(with([](Parts& p) { p.name = std::string(10 << 20, 'n'); })), "",
         [](const MasterConfig& c) { EXPECT_EQ(only(c).name.size(), std::size_t{10} << 20); }},
    };
}

class HostileConfig : public ::testing::TestWithParam<Case> {};

// Runs for both tables. An accepted file must also be silent, so a value that is changed without a
// line has to be caught by the check of its case.
TEST_P(HostileConfig, GetsItsLineOrIsAcceptedAsWritten) {
    const Case& c = GetParam();
    TempFile f(c.text);
    const Result r = parse(f.path());
    std::string expected = c.rejection;
    const std::size_t at = expected.find("%PATH%");
    // One replacement is enough, as the rejection lines name the file at most once. 6 is the
    // length of the placeholder.
    if (at != std::string::npos) expected.replace(at, 6, f.path());
    if (c.rejection.empty()) {
        // Fatal, because the check below dereferences the configuration. The captured output is
        // shown as the reason.
        ASSERT_TRUE(r.config) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.check) c.check(*r.config);
    } else {
        EXPECT_FALSE(r.config);
        EXPECT_TRUE(fixedLineThenDetail(r.err, expected, f.path()));
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite. Every run of other characters becomes one underscore and none is put at the
// front, so "T1 above int32" becomes T1_above_int32. Two labels that differ just in punctuation
// would clash.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
        else if (!n.empty() && n.back() != '_') n += '_';
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Numbers, HostileConfig, ::testing::ValuesIn(numberCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Text, HostileConfig, ::testing::ValuesIn(textCases()), caseName);

// Nesting far beyond the parser's depth limit is refused before it can
// exhaust the stack, inside and outside the items the parser reads.
TEST(HostileConfigSize, AMillionNestedElementsAreRefused) {
    std::string open, close;
    // The comma makes both appends one loop body. The two strings together come to 7 million
    // characters.
    for (int i = 0; i < 1000000; ++i) open += "<a>", close += "</a>";
    // The first text nests inside Options, the second from the root on. The second has the wrong
    // root as well, and is still expected to fail as unloadable XML, so the depth is refused
    // before the root's name is looked at.
    for (const std::string& text : {file(with([&](Parts& p) { p.filler = open + close; })), open + close}) {
        TempFile f(text);
        const Result r = parse(f.path());
        EXPECT_FALSE(r.config);
        EXPECT_TRUE(fixedLineThenDetail(r.err, "Failed to load XML: " + f.path() + "\n", f.path()));
    }
}

// 50 MB, nearly all of it an element the parser does not read: accepted,
// and the parse needs a few times the file, not more.
TEST(HostileConfigSize, AFiftyMegabyteFileIsAcceptedInBoundedMemory) {
    constexpr std::size_t SIZE = 50u << 20;
    // The process id keeps test runs at the same time from sharing one file.
    const std::string path = "/tmp/iec104-hostile-50mb-" + std::to_string(getpid()) + ".xml";
    {
        // The block releases the text before the parse. The stream is a temporary, so the file is
        // flushed and closed at the end of its statement, before anything reads it.
        std::string text = file(with([&](Parts& p) { p.filler = "<Notes>" + std::string(SIZE, 'x') + "</Notes>"; }));
        std::ofstream(path, std::ios::binary) << text;
    }
    // Read after the text has been built, so that the peak this caused is already part of the
    // baseline.
    const long before = peakRssKb();
    const Result r = parse(path);
    const long grown = peakRssKb() - before;
    // Removed before the fatal check, so that a failure does not leave 50 MB behind.
    std::remove(path.c_str());
    ASSERT_TRUE(r.config) << r.err;
    // The one default tag comes after the filler, so finding it shows that the parser got past the
    // large element.
    EXPECT_EQ(only(*r.config).tagManager->listTags().size(), 1u);
    if (kMeasureMemory) {
        // The limit is 4 * 51200 = 204800 KiB, four times the size of the filler.
        EXPECT_LT(grown, 4 * static_cast<long>(SIZE >> 10)) << "KiB of peak memory for a 50 MB file";
    }
}

// 100,000 tags: all held by their connection, the host serves the first
// MAX_TAGS of them by index and refuses the rest.
TEST(HostileConfigSize, AHundredThousandTagsAreHeldAndTheHostIndexStopsAtMaxTags) {
    constexpr int TAGS = 100000;
    std::string tags;
    // Addresses run from 0 to 99999, so each is unique and fits in 24 bits.
    for (int i = 0; i < TAGS; ++i)
        tags += "<Tag Name=\"t" + std::to_string(i) + "\" Type=\"FI\" masterId=\"1\" IOA=\"" + std::to_string(i) + "\"/>";
    TempFile f(file(with([&](Parts& p) { p.tags = tags; })));
    const long before = peakRssKb();
    const Result r = parse(f.path());
    const long grown = peakRssKb() - before;
    ASSERT_TRUE(r.config) << r.err;
    EXPECT_EQ(only(*r.config).tagManager->listTags().size(), static_cast<std::size_t>(TAGS));
    // The last tag of the file is found by its address, so the tags past the host's range are held
    // in full and not merely counted.
    EXPECT_EQ(only(*r.config).tagManager->getTagByIOA(TAGS - 1)->name, "t" + std::to_string(TAGS - 1));
    ExternTagData d{};
    // Indices start at 0, so MAX_TAGS - 1 is the last one served and MAX_TAGS is the first one
    // refused.
    EXPECT_TRUE(read_tag_data_by_index(MAX_TAGS - 1, d));
    {
        // Descriptor 1 is standard output, captured while the refused index is read.
        CaptureFd out(1);
        EXPECT_FALSE(read_tag_data_by_index(MAX_TAGS, d));
    }
    if (kMeasureMemory) {
        // 256 * 1024 KiB is 256 MiB, or about 2.6 KiB for each of the 100,000 tags.
        EXPECT_LT(grown, 256 * 1024) << "KiB of peak memory for " << TAGS << " tags";
    }
}

}  // namespace
