// Two driver objects in one process: the host index table, the connection
// list and the logger exist once, so a second object's start while the first
// runs is refused with one line, before its file is read; once the first has
// stopped, the second runs, and the first no longer serves the host indices
// that now name the second's tags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/LoopbackPorts.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

class DriverObjects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.loaded()) << host.error();
        connectionCount = reinterpret_cast<int (*)()>(host.symbol("iec104_connection_count"));
        tagInfo = reinterpret_cast<int (*)(int, IEC104TagInfo*)>(host.symbol("iec104_tag_info"));
        ASSERT_NE(connectionCount, nullptr);
        ASSERT_NE(tagInfo, nullptr);
    }
    std::string tagName(int index) {
        IEC104TagInfo info{};
        info.size = sizeof info;
        return tagInfo(index, &info) == 0 ? info.name : "";
    }

    PluginHost host;
    int (*connectionCount)() = nullptr;
    int (*tagInfo)(int, IEC104TagInfo*) = nullptr;
    // Ports nobody listens on: the connections only try.
    TempFile fileA{configXml({{1, "A", "127.0.0.1", refusedPort(), 1, 60}}, {{"A100", "FI", 1, 100}})};
    TempFile fileB{configXml({{1, "B1", "127.0.0.1", refusedPort(), 1, 60}, {2, "B2", "127.0.0.1", refusedPort(), 2, 60}},
                             {{"B100", "FI", 1, 100}, {"B200", "FI", 2, 200}})};
};

TEST_F(DriverObjects, ASecondObjectDoesNotStartWhileTheFirstRuns) {
    IDDriver* a = host.create();
    IDDriver* b = host.create();
    std::string out, err;
    {
        CaptureFd capturedOut(1), capturedErr(2);
        ASSERT_TRUE(a->start(fileA.path()));
        EXPECT_FALSE(b->start(fileB.path()));
        EXPECT_EQ(b->status(), "Stopped");
        // The first object's tags and connections are still the process's.
        EXPECT_EQ(connectionCount(), 1);
        EXPECT_EQ(tagName(0), "A100");
        EXPECT_EQ(tagName(1), "");
        ExternTagData d{};
        EXPECT_EQ(a->readTag(0, &d), 0);
        err = capturedErr.text();

        // Once the first has stopped, the second runs; the first's reads by
        // index are refused, as the indices now name the second's tags.
        a->stop();
        ASSERT_TRUE(b->start(fileB.path()));
        EXPECT_EQ(connectionCount(), 2);
        EXPECT_EQ(tagName(1), "B200");
        EXPECT_EQ(b->readTag(1, &d), 0);
        EXPECT_EQ(a->readTag(0, &d), -1);
        EXPECT_FALSE(a->writeTag(0, 1.0));
        // And the first cannot start again while the second runs.
        EXPECT_FALSE(a->start(fileA.path()));
        EXPECT_EQ(tagName(0), "B100");
        b->stop();
        out = capturedOut.text();
        err = capturedErr.text();
    }
    EXPECT_EQ(err.find("[IEC104] Another driver object is running in this process; stop it before starting this one\n"),
              0u)
        << err;
    // The refused start reads nothing: not even its "started with config" line.
    const std::string startedB = "started with config: " + fileB.path() + "\n";
    ASSERT_NE(out.find(startedB), std::string::npos);
    EXPECT_EQ(out.find(startedB), out.rfind(startedB));
    EXPECT_NE(out.find("Read Tag Fail: the host indices name the tags of another driver object\n"), std::string::npos);
    host.destroy(b);
    host.destroy(a);
}

}  // namespace
