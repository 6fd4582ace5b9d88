// A start whose supervisor thread cannot be created is a failure: false, the
// driver stays stopped, one line, nothing thrown into the host; once threads
// can be created again, start works. The failure is made real: every new
// thread's default stack is larger than the address space.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "support/CaptureFd.h"
#include "support/ConfigXml.h"
#include "support/LoopbackPorts.h"
#include "support/PluginHost.h"
#include "support/TempFile.h"

namespace {

// While it lives, no thread can be created in this process.
class NoNewThreads {
public:
    NoNewThreads() {
        ok_ = pthread_getattr_default_np(&saved_) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        ok_ = ok_ && pthread_attr_setstacksize(&huge, std::size_t{1} << 48) == 0 &&
              pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool ok() const { return ok_; }

private:
    pthread_attr_t saved_;
    bool ok_ = false;
};

TEST(FailedStart, NoSupervisorThreadMeansFalseStoppedAndOneLine) {
    PluginHost host;
    ASSERT_TRUE(host.loaded()) << host.error();
    IDDriver* driver = host.create();
    // A port nobody listens on: the connection only tries.
    TempFile cfg(configXml({{1, "A", "127.0.0.1", refusedPort(), 1, 60}}, {{"A100", "FI", 1, 100}}));

    std::string out, err;
    bool started = true;
    {
        CaptureFd capturedOut(1), capturedErr(2);
        NoNewThreads limit;
        ASSERT_TRUE(limit.ok());
        EXPECT_NO_THROW(started = driver->start(cfg.path()));
        err = capturedErr.text();
        out = capturedOut.text();
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(driver->status(), "Stopped");
    // Between runs the host sees no connections.
    const auto connectionCount = reinterpret_cast<int (*)()>(host.symbol("iec104_connection_count"));
    ASSERT_NE(connectionCount, nullptr);
    EXPECT_EQ(connectionCount(), 0);
    EXPECT_EQ(err.rfind("[IEC104] Driver thread could not be started: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(out, "[IEC104MasterDriver] started with config: " + cfg.path() + "\n");

    // Not "already running": the next start reads the file and runs.
    EXPECT_TRUE(driver->start(cfg.path()));
    EXPECT_EQ(driver->status(), "Running");
    EXPECT_EQ(connectionCount(), 1);
    host.destroy(driver);
    EXPECT_EQ(connectionCount(), 0);
}

}  // namespace
