// The byte stream of fuzz_rx_stream's socket path, through a TLS session:
// the handler's end of a socketpair runs the driver's TLS client (the same
// files, handshake and receive path as a connection with <Tls>), the other
// end an OpenSSL server. Each piece of the input goes out as application
// data, so records end anywhere inside or between APDUs; or, with bit 7 of
// octet 0 set, raw onto the socket after the handshake, into the record
// layer itself. A connection the handler closes is replaced by a fresh pair
// and handshake, as the connection thread would reconnect.
//
// Input: octet 0: pieces of 1 + 128 * (bits 0-6) octets; bit 7: raw. The rest is the stream.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "iec104/ApciCodec.h"
#include "iec104/ClientHandler.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/TestPki.h"

namespace {

using A = ClientHandlerTestAccess;

constexpr std::chrono::milliseconds PASS_TIME{2500};

std::shared_ptr<TagManager> g_tags;
TestPki* g_pki;
const TestPki::Identity* g_ca;
const TestPki::Identity* g_station;
const TestPki::Identity* g_master;
SSL_CTX* g_server;

MasterInfo makeInfo() {
    MasterInfo info;
    info.name = "FUZZ";
    info.ipAddress = "127.0.0.1";  // the station certificate's address
    info.port = 19998;
    info.tagManager = g_tags;
    info.giInterval = 5;
    info.slaveAddress = 1;
    info.tls.enabled = true;
    info.tls.caFile = g_ca->certPath;
    info.tls.certFile = g_master->certPath;
    info.tls.keyFile = g_master->keyPath;
    return info;
}

class TlsLink {
public:
    explicit TlsLink(ClientHandler& h) : h_(h) {}
    ~TlsLink() { closePeer(); }

    // TCP established, then the handshake of both ends in turn, then what the
    // connection thread does once it is done.
    bool connect(ClientHandler::SteadyTime now) {
        closePeer();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL, 0) | O_NONBLOCK);
        A::sock(h_) = fds[0];
        peer_ = fds[1];
        if (!A::prepareTls(h_)) __builtin_trap();  // the files are good
        server_ = SSL_new(g_server);
        SSL_set_fd(server_, peer_);
        SSL_set_accept_state(server_);
        bool clientDone = false, serverDone = false;
        for (int i = 0; i < 100 && !(clientDone && serverDone); ++i) {
            bool failed = false;
            if (!clientDone) clientDone = A::tlsHandshakeStep(h_, now, &failed);
            if (failed) __builtin_trap();  // nothing but a good server on the other end yet
            if (!serverDone) serverDone = SSL_do_handshake(server_) == 1;
        }
        ERR_clear_error();
        if (!clientDone || !serverDone) __builtin_trap();
        A::onConnected(h_, now);
        A::sendActFrame(h_, ApciCodec::STARTDT_ACT, now);
        A::startDtSent(h_) = true;
        return true;
    }

    // A piece as application data (or raw octets); the handler reads while
    // the pair is full. False once the handler has closed.
    bool deliver(const uint8_t* p, std::size_t n, bool raw) {
        int stalls = 0;
        while (n > 0) {
            const int w = raw ? static_cast<int>(send(peer_, p, n, MSG_NOSIGNAL))
                              : SSL_write(server_, p, static_cast<int>(n));
            ERR_clear_error();
            if (w > 0) {
                p += w;
                n -= static_cast<std::size_t>(w);
                continue;
            }
            // The pair is full: the handler takes some in, or has closed.
            if (A::sock(h_) < 0 || stalls++ > 8) return false;
            A::receiveChunk(h_);
        }
        return true;
    }

    // What the handler sent: read (and so checked) by the server.
    void drainPeer() {
        uint8_t buf[4096];
        while (SSL_read(server_, buf, sizeof buf) > 0) {
        }
        ERR_clear_error();
    }

private:
    void closePeer() {
        if (server_) SSL_free(server_);
        server_ = nullptr;
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
    }
    ClientHandler& h_;
    int peer_ = -1;
    SSL* server_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    Logger::setLevel(Logger::DEBUG);
    g_tags = fuzz::makeTags();
    g_pki = new TestPki;
    g_ca = &g_pki->issue("ca", {"Fuzz CA", "", -3600, 86400 * 30, true});
    g_station = &g_pki->issue("station", {"station", "IP:127.0.0.1", -3600, 86400 * 30}, g_ca);
    g_master = &g_pki->issue("master", {"master", "", -3600, 86400 * 30}, g_ca);
    g_server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(g_server, g_station->certPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(g_server, g_station->keyPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(g_server, g_ca->certPath.c_str(), nullptr);
    SSL_CTX_set_verify(g_server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_options(g_server, SSL_OP_NO_TICKET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool raw = (data[0] & 0x80) != 0;
    const std::size_t piece = 1 + static_cast<std::size_t>(data[0] & 0x7F) * 128;
    ++data;
    --size;

    ClientHandler h(makeInfo());
    TlsLink link(h);
    ClientHandler::SteadyTime now = std::chrono::steady_clock::now();
    if (!link.connect(now)) return 0;

    std::vector<uint8_t>& rx = A::rxBuffer(h);
    std::size_t pos = 0;
    int connections = 1;
    while (pos < size) {
        const std::size_t n = size - pos < piece ? size - pos : piece;
        if (link.deliver(data + pos, n, raw)) {
            while (A::sock(h) >= 0 && A::receiveChunk(h)) {
            }
        }
        pos += n;
        if (rx.size() >= ApciCodec::MAX_CUT_APDU_SIZE) __builtin_trap();
        if (rx.size() >= 2 && rx[0] != ApciCodec::START_OCTET) __builtin_trap();

        now += PASS_TIME;
        if (A::sock(h) >= 0) A::processTimers(h, now);
        // Every reconnect is a handshake: a few per input keep the target fast.
        if (A::sock(h) < 0 && (++connections > 4 || !link.connect(now))) break;
        if (A::sock(h) >= 0) link.drainPeer();
        fuzz::drainLog();
    }
    fuzz::drainLog();
    return 0;
}
