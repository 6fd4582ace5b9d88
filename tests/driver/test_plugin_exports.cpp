// The plug-in's dynamic symbol table is its contract with hosts: exactly the
// entry points, the tag access functions, the iec104_* information functions
// and IDDriver's ABI data.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The names nm prints for `library`, "--defined-only" or "--undefined-only";
// `keepVersion` keeps a suffix such as "@OPENSSL_3.0.0".
std::set<std::string> dynamicSymbols(const std::string& library, const char* which = "--defined-only",
                                     bool keepVersion = false) {
    std::set<std::string> symbols;
    std::string cmd = std::string("nm -D ") + which + " " + library + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return symbols;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        // "<address> <type> <name>"
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        auto last = s.rfind(' ');
        if (last == std::string::npos) continue;
        std::string name = s.substr(last + 1);
        auto at = name.find('@');  // strip a version suffix
        if (at != std::string::npos && !keepVersion) name.resize(at);
        symbols.insert(name);
    }
    pclose(p);
    return symbols;
}

}  // namespace

TEST(PluginExports, ExactlyTheHostInterface) {
    const std::set<std::string> expected = {
        "create",
        "destroy",
        "resetDriver",
        "iec104_version",
        "iec104_tag_count",
        "iec104_tag_info",
        "iec104_connection_count",
        "iec104_connection_status",
        "iec104_command_status",
        "iec104_events_open",
        "iec104_events_close",
        "iec104_events_cursor",
        "iec104_events_read",
        "iec104_set_standby",
        "iec104_standby",
        "iec104_path_count",
        "iec104_path_status",
        "_Z22read_tag_data_by_indexmR13ExternTagData",
        "_Z24read_tag_by_index_directm",
        "_Z25write_tag_by_index_directmd",
        "_Z14readTagByIndexR10TagManagerm",
        "_Z15writeTagByIndexR10TagManagermd",
        "_Z17read_tag_by_indexP10TagManagerm",
        "_Z18write_tag_by_indexP10TagManagermd",
    };
    // What the C++ ABI may add for IDDriver (typeinfo, vtable) is allowed.
    const std::set<std::string> allowed = {"_ZTI8IDDriver", "_ZTS8IDDriver", "_ZTV8IDDriver"};

    std::set<std::string> actual = dynamicSymbols(IEC104_PLUGIN_PATH);
    ASSERT_FALSE(actual.empty()) << "could not read the symbols of " << IEC104_PLUGIN_PATH;
    for (const auto& name : expected) EXPECT_TRUE(actual.count(name)) << "missing export: " << name;
    for (const auto& name : actual) {
        EXPECT_TRUE(expected.count(name) || allowed.count(name)) << "unexpected export: " << name;
    }
}

TEST(PluginExports, NeedsNoTlsLibraryUntilAConnectionUsesTls) {
    // A host whose connections are all plain must not pay for OpenSSL: the
    // plug-in names none of its functions for the loader to bind at load time.
    const std::set<std::string> undefined = dynamicSymbols(IEC104_PLUGIN_PATH, "--undefined-only", true);
    ASSERT_FALSE(undefined.empty()) << "could not read the symbols of " << IEC104_PLUGIN_PATH;
    for (const auto& name : undefined) EXPECT_EQ(name.find("@OPENSSL"), std::string::npos) << name;
}
