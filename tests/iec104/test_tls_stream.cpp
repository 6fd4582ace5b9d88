// The byte stream over TLS on a socketpair: records that arrive in pieces,
// and sends the socket cannot take at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TlsPairFixture.h"

namespace {

// A short float for IOA 1 (type 13, one object, cause 3, common address 1).
std::string floatFrameHex(uint16_t ns, const char* valueHex) {
    return iFrameHex(ns, 0, std::string("0D 01 03 00 01 00 01 00 00 ") + valueHex + " 00");
}
const char* const ONE = "00 00 80 3F";
const char* const TWO = "00 00 00 40";

class TlsStream : public TlsPairFixture {
protected:
    double value() { return tags->getTagByIOA(1)->value.load(); }
    // poll would wait (for the next timer) rather than return at once, when
    // asked at the moment the last frame arrived.
    bool pollWaits() { return A::pollTimeoutMs(*h, A::lastRxTime(*h)) > 0; }
};

TEST_F(TlsStream, ARecordInPiecesIsWaitedForInPoll) {
    // Half a record: nothing to read until the rest arrives, so poll waits
    // for it instead of returning at once (a busy loop on one core).
    const std::vector<uint8_t> first = record(floatFrameHex(0, ONE));
    sendToHandler(first, 0, first.size() / 2);
    EXPECT_FALSE(A::receiveChunk(*h));
    EXPECT_TRUE(pollWaits());
    EXPECT_FALSE(A::receiveChunk(*h));
    EXPECT_TRUE(pollWaits());
    sendToHandler(first, first.size() / 2);
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_EQ(value(), 1.0);
    EXPECT_TRUE(pollWaits());

    // A whole record and the start of the next in one write.
    std::vector<uint8_t> both = record(floatFrameHex(1, TWO));
    const std::vector<uint8_t> next = record(floatFrameHex(2, ONE));
    both.insert(both.end(), next.begin(), next.begin() + 10);
    sendToHandler(both);
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_EQ(value(), 2.0);
    EXPECT_TRUE(pollWaits());
    sendToHandler(next, 10);
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_EQ(value(), 1.0);

    // More than one read takes: the rest is read without waiting.
    std::string many;
    for (uint16_t ns = 3; ns < 40; ++ns) many += floatFrameHex(ns, ns == 39 ? TWO : ONE) + " ";
    sendToHandler(record(many));
    EXPECT_TRUE(A::receiveChunk(*h));
    EXPECT_FALSE(pollWaits());
    while (A::receiveChunk(*h)) {
    }
    EXPECT_EQ(value(), 2.0);
    EXPECT_TRUE(pollWaits());
    EXPECT_FALSE(closed());
}

// A send the socket cannot take whole is held by the session, not waited
// for with the send queue's lock held (a host thread writing a command
// needs that lock): the rest goes out when the socket takes octets again,
// in order, and a socket that takes nothing for 500 ms closes the
// connection as a failed send would.
class TlsHeldSend : public TlsStream {
protected:
    void SetUp() override {
        TlsStream::SetUp();
        // The smallest send buffer the kernel allows: a few records fill it.
        const int small = 1;
        setsockopt(A::sock(*h), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        now0 = A::lastRxTime(*h);
        asdu.assign(240, 0);
        for (std::size_t i = 0; i < asdu.size(); ++i) asdu[i] = static_cast<uint8_t>(i);
    }
    // The window's twelve I-frames, queued as a host's commands would be.
    std::string queueWindow() {
        std::string wire;
        for (uint16_t ns = 0; ns < 12; ++ns) {
            A::queueASDU(*h, IEC104Frame(asdu.data(), asdu.size()));
            wire += iFrameHex(ns, 0, toHex(asdu)) + " ";
        }
        return toHex(hexBytes(wire));
    }
    std::vector<uint8_t> asdu;
    // When the connection was made: no timer of the link is due for seconds.
    SteadyTime now0;
};

TEST_F(TlsHeldSend, TheRestGoesOutOnPollOutInOrder) {
    const std::string wire = queueWindow();
    A::sendQueuedFrames(*h, now0);
    ASSERT_TRUE(A::tlsHoldsOutput(*h)) << "the socket took the whole window";
    EXPECT_FALSE(closed());
    EXPECT_FALSE(A::txQueue(*h).empty()) << "frames behind held octets wait in the queue";
    std::string got = sent();
    for (int pass = 0; pass < 100 && (A::tlsHoldsOutput(*h) || !A::txQueue(*h).empty()); ++pass) {
        A::onWritable(*h, now0);
        got += (got.empty() ? "" : " ") + sent();
    }
    EXPECT_FALSE(closed());
    EXPECT_FALSE(A::tlsHoldsOutput(*h));
    EXPECT_TRUE(toHex(hexBytes(got)) == wire) << "the window's frames, in order and nothing else";
    EXPECT_EQ(countContaining(drainLogQueue(), "Send failed"), 0);
}

TEST_F(TlsHeldSend, HeldFor500MsClosesLikeAFailedSend) {
    using std::chrono::milliseconds;
    queueWindow();
    A::sendQueuedFrames(*h, now0);
    ASSERT_TRUE(A::tlsHoldsOutput(*h));
    A::processTimers(*h, now0);  // the pass that finds octets held
    A::onWritable(*h, now0 + milliseconds(200));
    A::processTimers(*h, now0 + milliseconds(499));
    EXPECT_FALSE(closed());
    EXPECT_EQ(A::pollTimeoutMs(*h, now0 + milliseconds(499)), 1);
    A::processTimers(*h, now0 + milliseconds(500));
    EXPECT_TRUE(closed());
    const std::vector<std::string> lines = drainLogQueue();
    ASSERT_EQ(countContaining(lines, "Send failed"), 1);
    for (const std::string& l : lines) {
        if (l.find("Send failed") == std::string::npos) continue;
        EXPECT_NE(l.find("the socket took no more within 500 ms). Closing the connection..."), std::string::npos) << l;
    }
}

// Connections with the same files share one TLS context, built once and
// kept across attempts; a file that changes makes a new one for the attempts
// that follow (a renewed certificate takes effect with the next connection).
TEST(TlsContextShare, OneContextPerSetOfUnchangedFiles) {
    using A = ClientHandlerTestAccess;
    TestPki files;
    const TestPki::Identity& ca = files.issue("ca", {"Test CA", "", -3600, 86400, true});
    const TestPki::Identity& master = files.issue("master", {"master"}, &ca);
    const std::string crl = files.revocationList("crl", ca, {});
    auto handler = [&](const std::string& serverName, const std::string& crlFile) {
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.tls.enabled = true;
        info.tls.caFile = ca.certPath;
        info.tls.certFile = master.certPath;
        info.tls.keyFile = master.keyPath;
        info.tls.serverName = serverName;
        info.tls.crlFile = crlFile;
        return std::make_unique<ClientHandler>(std::move(info));
    };
    auto a = handler("", ""), b = handler("station.test", ""), c = handler("", crl);
    ASSERT_TRUE(A::prepareTls(*a));
    ASSERT_TRUE(A::prepareTls(*b));
    ASSERT_TRUE(A::prepareTls(*c));
    const void* shared = A::tlsContext(*a);
    EXPECT_EQ(A::tlsContext(*b), shared) << "the identity is each session's, not the context's";
    EXPECT_NE(A::tlsContext(*c), shared) << "other files, another context";
    ASSERT_TRUE(A::prepareTls(*a));
    EXPECT_EQ(A::tlsContext(*a), shared) << "the next attempt, files unchanged";

    // The certificate is renewed (rewritten in place): the next attempt loads it.
    const std::string pem = [&] {
        std::string t;
        std::FILE* f = std::fopen(master.certPath.c_str(), "r");
        char buf[4096];
        for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.append(buf, n);
        if (f) std::fclose(f);
        return t;
    }();
    const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
    std::FILE* f = std::fopen(master.certPath.c_str(), "w");
    std::fputs(pem.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(utimensat(AT_FDCWD, master.certPath.c_str(), later, 0), 0);
    ASSERT_TRUE(A::prepareTls(*a));
    EXPECT_NE(A::tlsContext(*a), shared);
    ASSERT_TRUE(A::prepareTls(*b));
    EXPECT_EQ(A::tlsContext(*b), A::tlsContext(*a));
}

}  // namespace
