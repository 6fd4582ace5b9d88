// <Network><Tls .../>: read per connection as written, absent means plain,
// and nothing in it ever rejects the file (the connection reports it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigDiagnostics.h"
#include "config/MasterConfigParser.h"
#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/TempFile.h"

namespace {

// Checks how the parser turns a Tls element into a connection's TlsConfig, and which of its
// settings are reported. Both tests write a generated configuration to a temporary file, parse it
// and compare the outcome with a table of rows. The parameterized test looks at the parsed fields
// and uses a second connection without the element as a control. The other test parses the same
// file twice, first with a collecting sink and then without one, to tell what a check hears from
// what reaches standard error.
struct Row {
    const char* name;
    std::string tls;  // the element inside <Network>, or ""
    TlsConfig want;
};

TlsConfig tls(std::string ca, std::string cert = "", std::string key = "", std::string crl = "",
              std::string serverName = "", std::string minVersion = "") {
    // The braces fill TlsConfig by position, so this order must follow its field order. The first
    // value is enabled, so tls("") expects TLS switched on with every text field empty.
    return {true, ca, cert, key, crl, serverName, minVersion};
}

class TlsConfigRows : public ::testing::TestWithParam<Row> {};

TEST_P(TlsConfigRows, ReadsTheFirstTlsElementOfTheConnectionAsWritten) {
    const Row& r = GetParam();
    TempFile file(configXml({{1, "A", "127.0.0.1", 2404, 1, 60, r.tls}, {2, "B", "127.0.0.1", 2405}},
                            {{"a", "FI", 1, 1}, {"b", "FI", 2, 1}}));
    // Has to exist before the parse, or the parser's lines on standard error would miss the
    // failure message below.
    CaptureFd err(2);
    auto config = MasterConfigParser::parseFromFile(file.path());
    const std::string lines = err.text();
    ASSERT_TRUE(config) << lines;
    // Fatal on purpose: masters[0] and masters[1] are indexed below.
    ASSERT_EQ(config->masters.size(), 2u);
    const TlsConfig& got = config->masters[0].tls;
    EXPECT_EQ(got.enabled, r.want.enabled);
    EXPECT_EQ(got.caFile, r.want.caFile);
    EXPECT_EQ(got.certFile, r.want.certFile);
    EXPECT_EQ(got.keyFile, r.want.keyFile);
    EXPECT_EQ(got.crlFile, r.want.crlFile);
    EXPECT_EQ(got.serverName, r.want.serverName);
    EXPECT_EQ(got.minVersion, r.want.minVersion);
    // The other connection stays plain.
    EXPECT_FALSE(config->masters[1].tls.enabled);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(
    Elements, TlsConfigRows,
    ::testing::Values(
        Row{"Absent", "", TlsConfig{}},
        Row{"EveryAttribute",
            R"(<Tls CaFile="ca.pem" CertFile="me.pem" KeyFile="me.key" CrlFile="crl.pem" ServerName="rtu.example" MinVersion="1.3"/>)",
            tls("ca.pem", "me.pem", "me.key", "crl.pem", "rtu.example", "1.3")},
        Row{"CaOnly", R"(<Tls CaFile="/etc/ssl/ca.pem"/>)", tls("/etc/ssl/ca.pem")},
        // Wrong or missing settings are the connection's to report, every attempt.
        Row{"Empty", "<Tls/>", tls("")},
        Row{"BadVersionKept", R"(<Tls CaFile="c" MinVersion="1.0"/>)", tls("c", "", "", "", "", "1.0")},
        Row{"FirstOfTwo", R"(<Tls CaFile="first"/><Tls CaFile="second"/>)", tls("first")},
        Row{"OtherCaseIgnored", R"(<tls CaFile="x"/>)", TlsConfig{}}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// A checking sink hears of the settings every attempt of the connection
// will refuse; the driver's own parse shows nothing and starts.
class Collect : public ConfigDiagnostics {
public:
    void note(const ConfigNote& n) override { notes.push_back(n); }
    bool wantsSilentNotes() const override { return true; }
    std::vector<ConfigNote> notes;
};

TEST(TlsConfigNotes, RefusedSettingsAreNotedForACheckNotShownByTheDriver) {
    const struct {
        std::string tls;
        std::vector<std::string> attributes;  // noted, in order
    } rows[] = {
        {R"(<Tls CaFile="ca.pem" CertFile="me.pem" KeyFile="me.key" MinVersion="1.3"/>)", {}},
        {R"(<Tls CertFile="me.pem"/>)", {"CaFile", "KeyFile"}},
        {R"(<Tls CaFile="ca.pem" KeyFile="me.key" MinVersion="TLS1.3"/>)", {"CertFile", "MinVersion"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tls);
        TempFile file(configXml({{1, "A", "127.0.0.1", 2404, 1, 60, r.tls}}, {{"a", "FI", 1, 1}}));
        // A fresh sink for each row, so notes from an earlier row cannot count here.
        Collect sink;
        ASSERT_TRUE(MasterConfigParser::parseFromFile(file.path(), sink));
        std::vector<std::string> noted;
        // Notes with other codes are passed over. With only CertFile="me.pem" given, the notes
        // kept must name CaFile and then KeyFile.
        for (const ConfigNote& n : sink.notes)
            if (std::string(n.code) == "tls-setting") {
                noted.push_back(n.attribute);
                EXPECT_EQ(n.element, "Network/Tls");
                EXPECT_EQ(n.connectionName, "A");
                EXPECT_EQ(n.shown, ConfigNote::Shown::Nowhere);
            }
        // Compares count and order too, so a repeated or extra note fails; the first row expects
        // none.
        EXPECT_EQ(noted, r.attributes);
        // Capturing starts after the parse with the sink, so the empty text is demanded of the
        // second parse alone.
        CaptureFd err(2);
        ASSERT_TRUE(MasterConfigParser::parseFromFile(file.path()));
        EXPECT_EQ(err.text(), "");
    }
}

}  // namespace
