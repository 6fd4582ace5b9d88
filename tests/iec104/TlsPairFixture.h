// A ClientHandler whose socket is one end of an AF_UNIX socketpair with an
// established mutual TLS session: the test holds the outstation's end (an
// OpenSSL server in this thread) and writes its records as octets, whole or
// cut anywhere. Time is injected; the logging thread stays stopped and log
// lines are taken from the logger's queue.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LinkFixture.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/Hex.h"
#include "support/TestPki.h"
#include "tags/TagManager.h"

class TlsPairFixture : public ::testing::Test {
protected:
    using A = ClientHandlerTestAccess;
    using SteadyTime = ClientHandler::SteadyTime;

    // An arbitrary steady time far from the clock epoch.
    const SteadyTime T0 = SteadyTime(std::chrono::hours(1000));

    struct Pki {
        TestPki pki;
        const TestPki::Identity& ca = pki.issue("ca", {"Test CA", "", -3600, 86400, true});
        const TestPki::Identity& station = pki.issue("station", {"station", "IP:127.0.0.1"}, &ca);
        const TestPki::Identity& master = pki.issue("master", {"master"}, &ca);
    };
    static const Pki& pki() {
        static Pki p;
        return p;
    }

    void SetUp() override {
        Logger::shutdown();
        drainLogQueue();
        tags = std::make_shared<TagManager>();
        tags->addTag(std::make_unique<TagConfig>("F1", TagType::AI, 1, 1, false, false));
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.port = 19998;
        info.tagManager = tags;
        info.giInterval = 60;
        info.slaveAddress = 1;
        info.tls.enabled = true;
        info.tls.caFile = pki().ca.certPath;
        info.tls.certFile = pki().master.certPath;
        info.tls.keyFile = pki().master.keyPath;
        h = std::make_unique<ClientHandler>(std::move(info));
        A::running(*h) = true;  // a started connection; its thread is not needed here
        // As after start(): stop() can wake the thread, so poll may wait long.
        A::wakeFd(*h) = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
        A::sock(*h) = fds[0];
        peer = fds[1];
        ASSERT_TRUE(handshake());
        // The receive path reads the clock itself: the timers start from it too.
        A::onConnected(*h, std::chrono::steady_clock::now());
        A::startDtSent(*h) = true;
        A::startDtConfirmed(*h) = true;  // data transfer is on: I-frames are accepted
        // What the server sent after its handshake (TLS 1.3 tickets) is read.
        while (A::receiveChunk(*h)) {
        }
        // From here on the server's records are written into memory and
        // reach the socket as the test sends them.
        records = BIO_new(BIO_s_mem());
        SSL_set0_wbio(server, records);
        drainLogQueue();
    }

    void TearDown() override {
        h.reset();
        if (server) SSL_free(server);
        if (ctx) SSL_CTX_free(ctx);
        if (peer >= 0) close(peer);
        ERR_clear_error();
        drainLogQueue();
    }

    bool handshake() {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, pki().station.certPath.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, pki().station.keyPath.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, pki().ca.certPath.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        server = SSL_new(ctx);
        SSL_set_fd(server, peer);
        SSL_set_accept_state(server);
        if (!A::prepareTls(*h)) return false;
        bool clientDone = false, serverDone = false, failed = false;
        for (int i = 0; i < 100 && !failed && !(clientDone && serverDone); ++i) {
            if (!clientDone) clientDone = A::tlsHandshakeStep(*h, T0, &failed);
            if (!serverDone) serverDone = SSL_do_handshake(server) == 1;
        }
        ERR_clear_error();
        return clientDone && serverDone;
    }

    // The server's octets for `hex` (one record per call), not yet sent.
    std::vector<uint8_t> record(const std::string& hex) {
        const std::vector<uint8_t> plain = hexBytes(hex);
        SSL_write(server, plain.data(), static_cast<int>(plain.size()));
        std::vector<uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(records)));
        BIO_read(records, out.data(), static_cast<int>(out.size()));
        return out;
    }
    void sendToHandler(const std::vector<uint8_t>& octets, std::size_t from = 0, std::size_t to = SIZE_MAX) {
        to = std::min(to, octets.size());
        ASSERT_EQ(send(peer, octets.data() + from, to - from, MSG_NOSIGNAL), static_cast<ssize_t>(to - from));
    }
    // Everything the handler has sent since the last call, decrypted, as hex.
    std::string sent() {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        for (int n; (n = SSL_read(server, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        ERR_clear_error();
        return toHex(out);
    }

    bool closed() { return A::sock(*h) < 0; }

    std::shared_ptr<TagManager> tags;
    std::unique_ptr<ClientHandler> h;
    int peer = -1;
    SSL_CTX* ctx = nullptr;
    SSL* server = nullptr;
    BIO* records = nullptr;  // owned by `server`
};
