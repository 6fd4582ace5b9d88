// What a connection shows the host (ConnectionStatus): states and counters
// driven by real frames on a socketpair with the time passed in, and the
// last-error text read while another thread writes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "LinkFixture.h"
#include "iec104/ApciCodec.h"
#include "iec104/ConnectionStatus.h"

namespace {

int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

IEC104ConnectionStatus read(const ConnectionStatus& status) {
    IEC104ConnectionStatus out{};
    status.fill(out);
    return out;
}

constexpr const char* STARTDT_CON = "68 04 0B 00 00 00";
constexpr const char* STOPDT_CON = "68 04 23 00 00 00";
// M_SP_NA_1, cause 3, CA 1, IOA 1, SPI on; N(S) filled in by iFrame().
std::string iFrame(int ns) {
    char control[16];
    std::snprintf(control, sizeof control, "%02X %02X", (ns << 1) & 0xFF, (ns >> 7) & 0xFF);
    return std::string("68 0E ") + control + " 00 00 01 01 03 00 01 00 01 00 00 01";
}

}  // namespace

class ConnectionStatusLink : public LinkFixture {
protected:
    ConnectionStatus& status() { return *A::info(*h).status; }
};

// One connection's life: every state in order, each counter where the driver
// acted, and the t1 close recorded as the last error.
TEST_F(ConnectionStatusLink, StatesAndCountersFollowTheFrames) {
    EXPECT_EQ(read(status()).state, IEC104_STATE_NOT_STARTED);

    A::onConnected(*h, T0);
    IEC104ConnectionStatus st = read(status());
    EXPECT_EQ(st.state, IEC104_STATE_CONNECTED);
    EXPECT_EQ(st.connections_made, 1u);
    const int64_t connectedSince = st.state_since_ms;

    A::sendActFrame(*h, ApciCodec::STARTDT_ACT, T0);
    feed(STARTDT_CON, T0 + ms(5));
    st = read(status());
    EXPECT_EQ(st.state, IEC104_STATE_DATA_TRANSFER);
    EXPECT_GE(st.state_since_ms, connectedSince);

    feed(iFrame(0) + " " + iFrame(1) + " " + iFrame(2), T0 + ms(10));
    st = read(status());
    EXPECT_EQ(st.i_frames_received, 3u);
    EXPECT_EQ(st.state, IEC104_STATE_DATA_TRANSFER);

    A::sendActFrame(*h, ApciCodec::STOPDT_ACT, T0 + ms(15));
    feed(STOPDT_CON, T0 + ms(20));
    EXPECT_EQ(read(status()).state, IEC104_STATE_CONNECTED);
    EXPECT_EQ(read(status()).t1_expiries, 0u);
    EXPECT_STREQ(read(status()).last_error, "");
    EXPECT_EQ(read(status()).last_error_ms, 0);

    // The interrogation that STARTDT con queued goes out as the thread would
    // send it, and is never acknowledged: t1 closes the connection.
    ASSERT_EQ(A::txQueue(*h).size(), 1u);
    A::sendIFrame(*h, A::txQueue(*h).front(), T0 + ms(30));
    A::txQueue(*h).pop();
    EXPECT_EQ(read(status()).i_frames_sent, 1u);
    A::processTimers(*h, T0 + ms(30) + s(15));
    EXPECT_FALSE(closed());
    const int64_t before = wallMs();
    A::processTimers(*h, T0 + ms(30) + s(15) + ms(1));
    const int64_t after = wallMs();
    ASSERT_TRUE(closed());
    st = read(status());
    EXPECT_EQ(st.t1_expiries, 1u);
    EXPECT_NE(std::strstr(st.last_error, "T1 expired"), nullptr) << st.last_error;
    EXPECT_GE(st.last_error_ms, before);
    EXPECT_LE(st.last_error_ms, after);
    // Counters are kept over the close; the next connection adds to them.
    connectPair();
    A::onConnected(*h, T0 + s(20));
    EXPECT_EQ(read(status()).connections_made, 2u);
    EXPECT_EQ(read(status()).i_frames_received, 3u);
}

// The last error is the reason alone: never the line end or trailing space
// that the close's log line has.
TEST_F(ConnectionStatusLink, LastErrorOfEachProtocolCloseIsTheReasonWithoutALineEnd) {
    struct Case {
        const char* name;
        const char* octets;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"frame shorter than its header", "68 02 01 00", "Incomplet ( bytes < 6 ) frame received. Closing the connection..."},
        {"unknown U-frame", "68 04 03 00 00 00", "Wrong U frame in control directionreceived. Closing the connection..."},
        {"length above 253", "68 FE", "APDU length 254 is above 253. Closing the connection..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        A::onConnected(*h, T0);
        feed(c.octets, T0);
        ASSERT_TRUE(closed());
        EXPECT_STREQ(read(status()).last_error, c.reason);
        drainLogQueue();
    }
}

TEST(ConnectionStatus, IdentityTextIsCutToItsFieldAndAStateKeepsItsStartTime) {
    const std::string longName(300, 'n');
    ConnectionStatus status(longName, "127.0.0.1", 2404, 7, 65535);
    status.setState(ConnectionStatus::State::Connecting, 1000);
    status.setState(ConnectionStatus::State::Connecting, 2000);  // same state: since stays
    status.recordErrorAt(std::string(400, 'e').c_str(), 3000);

    IEC104ConnectionStatus s;
    std::memset(&s, 0x5A, sizeof s);
    status.fill(s);
    EXPECT_EQ(std::strlen(s.name), sizeof s.name - 1);
    EXPECT_STREQ(s.address, "127.0.0.1");
    EXPECT_EQ(s.port, 2404u);
    EXPECT_EQ(s.master_id, 7);
    EXPECT_EQ(s.common_address, 65535u);
    EXPECT_EQ(s.state, IEC104_STATE_CONNECTING);
    EXPECT_EQ(s.state_since_ms, 1000);
    EXPECT_EQ(std::strlen(s.last_error), sizeof s.last_error - 1);
    EXPECT_EQ(s.last_error_ms, 3000);
}

// A reader never sees half of one error text and half of another, and the
// writer never waits for readers (it would hang here if it did: readers spin).
TEST(ConnectionStatus, LastErrorIsReadWholeWhileItIsRewritten) {
    ConnectionStatus status("RTU", "127.0.0.1", 2404, 1, 1);
    const std::string texts[2] = {std::string(200, 'a'), std::string(37, 'b')};
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            char text[ConnectionStatus::ERROR_TEXT_SIZE];
            while (!done.load(std::memory_order_relaxed)) {
                const int64_t when = status.lastError(text, sizeof text);
                const std::string seen(text);
                reads.fetch_add(1, std::memory_order_relaxed);
                if (when == 0) {
                    if (!seen.empty()) torn.fetch_add(1);
                    continue;
                }
                // The time tells which text was written with it.
                if (seen != texts[when % 2]) torn.fetch_add(1);
            }
        });
    }
    // Written until every reader has read a good many times mid-write.
    for (int64_t i = 1; i <= 20000 || reads.load(std::memory_order_relaxed) < 20000; ++i)
        status.recordErrorAt(texts[i % 2].c_str(), i);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}
