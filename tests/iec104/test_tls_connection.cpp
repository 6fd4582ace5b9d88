// A TLS connection that cannot be made: each cause ends the attempt with one
// ERROR line naming the connection and the file or OpenSSL's reason, and the
// next attempt follows 5 s after the driver gave up, as for any failed connect.
// The outstation is a TLS listener written here (OpenSSL, blocking) on
// 127.0.0.1; certificates are made for the test run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/TestPki.h"
#include "tags/TagManager.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The listener writes to connections the driver may have closed already.
const bool kNoSigpipe = [] {
    // Runs during static initialisation, before main, and holds for the whole process.
    // MSG_NOSIGNAL in serve() covers only the plain send; a write made by OpenSSL on a closed
    // socket has no such flag and needs the signal ignored to fail with an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct LogLine {
    Logger::Level level;
    std::string text;
    std::chrono::system_clock::time_point at;
};

// Appends to out and takes the lines off the logger's queue, so each line is delivered once. The
// message's own timestamp is kept, not the time of draining, so the 20 ms polling in the tests
// does not blur the measured gaps.
void drainInto(std::vector<LogLine>& out) {
    Logger::LogMessage m;
    while (Logger::dequeue(m)) out.push_back({m.level, m.text, m.timestamp});
}

// Every identity the cases need, made once per test program.
struct Certificates {
    TestPki pki;
    const TestPki::Identity& ca = pki.issue("ca", {"Test CA", "", -3600, 86400, true});
    const TestPki::Identity& otherCa = pki.issue("other-ca", {"Other CA", "", -3600, 86400, true});
    const TestPki::Identity& station = pki.issue("station", {"station", "IP:127.0.0.1,DNS:station.test"}, &ca);
    const TestPki::Identity& strangerStation =
        pki.issue("stranger", {"station", "IP:127.0.0.1"}, &otherCa);
    const TestPki::Identity& expired =
        pki.issue("expired", {"station", "IP:127.0.0.1", -7200, -3600}, &ca);
    const TestPki::Identity& notYetValid =
        pki.issue("future", {"station", "IP:127.0.0.1", 3600, 7200}, &ca);
    const TestPki::Identity& revoked = pki.issue("revoked", {"station", "IP:127.0.0.1"}, &ca);
    const TestPki::Identity& elsewhere = pki.issue("elsewhere", {"station", "IP:127.0.0.2"}, &ca);
    const TestPki::Identity& rsaStation =
        pki.issue("rsa-station", {"station", "IP:127.0.0.1", -3600, 86400, false, true}, &ca);
    const TestPki::Identity& master = pki.issue("master", {"master"}, &ca);
    const TestPki::Identity& otherMaster = pki.issue("other-master", {"master"}, &ca);
    // A master the outstation's CA never issued.
    const TestPki::Identity& strangerMaster = pki.issue("stranger-master", {"master"}, &otherCa);
    // An outstation with a certificate of its own making, and one that sends
    // its chain up to a root the driver does not trust.
    const TestPki::Identity& selfSigned = pki.issue("self-signed", {"station", "IP:127.0.0.1", -3600, 86400, true});
    const std::string strangerChain =
        pki.file("stranger-chain.pem", text(strangerStation.certPath) + text(otherCa.certPath));
    const std::string crl = pki.revocationList("crl", ca, {&revoked});
    // A DNS name only in the subject's common name, no subjectAltName.
    const TestPki::Identity& commonNameOnly = pki.issue("cn-only", {"cn-only.test"}, &ca);
    // An outstation known by the name localhost only (<Host>localhost</Host>).
    const TestPki::Identity& localhostStation = pki.issue("localhost-station", {"station", "DNS:localhost"}, &ca);
    // A chain of two CAs: the root, a sub-CA, and the sub-CA's station.
    const TestPki::Identity& subCa = pki.issue("sub-ca", {"Sub CA", "", -3600, 86400, true}, &ca);
    const TestPki::Identity& subStation = pki.issue("sub-station", {"station", "IP:127.0.0.1"}, &subCa);
    const std::string chain = pki.file("chain.pem", text(ca.certPath) + text(subCa.certPath));
    const std::string subCrl = pki.revocationList("sub-crl", subCa, {});
    const std::string subCrlRevoking = pki.revocationList("sub-crl-revoking", subCa, {&subStation});
    const std::string rootCrl = pki.revocationList("root-crl", ca, {});
    const std::string rootCrlRevoking = pki.revocationList("root-crl-revoking", ca, {&subCa});
    const std::string bothCrls = pki.file("both-crls.pem", text(subCrl) + text(rootCrl));
    const std::string subRevokedByRoot = pki.file("sub-revoked.pem", text(subCrl) + text(rootCrlRevoking));
    static std::string text(const std::string& path) {
        std::string out;
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    const std::string notPem = pki.file("not-pem.pem", "this is no certificate\n");
    const std::string missing = pki.dir() + "/missing.pem";
};

// Built on the first call and kept until the program ends, so the Identity pointers held by
// ServerMode stay valid through every test.
const Certificates& certs() {
    static Certificates c;
    return c;
}

// How the listener behaves on each accepted connection.
struct ServerMode {
    enum Kind { Tls, PlainTalker, PlainSilent, ClosesAtOnce } kind = Tls;
    const TestPki::Identity* identity = nullptr;
    std::string chainFile;  // sent instead of the identity's certificate alone
    const TestPki::Identity* trustedMasterCa = nullptr;  // with askClientCert: the CA it trusts (else the test CA)
    bool askClientCert = false;  // verify the master against the test CA, require one
    bool tls12Only = false;
    std::string ciphers;
};

class Listener {
public:
    explicit Listener(ServerMode mode) : mode_(std::move(mode)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 4);
        if (mode_.kind == ServerMode::Tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (mode_.chainFile.empty())
                SSL_CTX_use_certificate_file(ctx_, mode_.identity->certPath.c_str(), SSL_FILETYPE_PEM);
            else
                SSL_CTX_use_certificate_chain_file(ctx_, mode_.chainFile.c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, mode_.identity->keyPath.c_str(), SSL_FILETYPE_PEM);
            if (mode_.tls12Only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
            if (!mode_.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, mode_.ciphers.c_str());
            if (mode_.askClientCert) {
                const TestPki::Identity& trusted = mode_.trustedMasterCa ? *mode_.trustedMasterCa : certs().ca;
                SSL_CTX_load_verify_locations(ctx_, trusted.certPath.c_str(), nullptr);
                SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            timeval tv{0, 100000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve(c);
            close(c);
        }
    }
    // Until the driver closes its end (or the test ends).
    void serve(int c) {
        uint8_t buf[512];
        if (mode_.kind == ServerMode::ClosesAtOnce) {
            // Takes the ClientHello and closes, without an alert.
            pollfd p{c, POLLIN, 0};
            poll(&p, 1, 2000);
            recv(c, buf, sizeof buf, 0);
            return;
        }
        if (mode_.kind == ServerMode::Tls) {
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            int r;
            while ((r = SSL_accept(ssl)) != 1 && !stop_ && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) {
            }
            while (r == 1 && !stop_) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
            }
            SSL_free(ssl);
            ERR_clear_error();
        }
        bool answered = false;
        while (!stop_) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            if (n > 0 && mode_.kind == ServerMode::PlainTalker && !answered) {
                // A plain outstation that takes the ClientHello for a frame and answers TESTFR act.
                static const uint8_t testfr[] = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
                send(c, testfr, sizeof testfr, MSG_NOSIGNAL);
                answered = true;
            }
        }
    }

    ServerMode mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

struct Case {
    const char* name;
    ServerMode server;
    TlsConfig tls;              // the driver's <Tls>
    std::string expected;       // the ERROR line after "[RTU1] "
    bool reachesTheNetwork;     // false: the files are refused before any connect
    // Added to the expected gap between two errors and, twice, to the time limit of the test. Only
    // the silent peer needs it, as its attempt ends by the driver's 10 s limit.
    seconds attemptTime{0};     // how long one failing attempt lasts beyond the handshake
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The complete, matching configuration from which each failing case departs. The default argument
// is evaluated on each call, so the certificates are made when first needed.
TlsConfig mutual(const std::string& caFile = certs().ca.certPath) {
    TlsConfig t;
    t.enabled = true;
    t.caFile = caFile;
    t.certFile = certs().master.certPath;
    t.keyFile = certs().master.keyPath;
    return t;
}

// Applies one change to a fresh copy of mutual(), so a case differs from the working configuration
// only in what it names and cannot affect another case.
template <typename F>
TlsConfig with(F change) {
    TlsConfig t = mutual();
    change(t);
    return t;
}

// Keeps only the address of id, which therefore has to outlive the listener; the identities in
// certs() do.
ServerMode serving(const TestPki::Identity& id) {
    ServerMode m;
    m.identity = &id;
    return m;
}

std::vector<Case> cases() {
    const Certificates& c = certs();
    ServerMode demandsCert = serving(c.station);
    demandsCert.askClientCert = true;
    ServerMode tls12 = serving(c.station);
    tls12.tls12Only = true;
    ServerMode staticRsa = serving(c.rsaStation);
    staticRsa.tls12Only = true;
    staticRsa.ciphers = "AES256-GCM-SHA384:AES128-SHA256";
    ServerMode talker;
    talker.kind = ServerMode::PlainTalker;
    ServerMode closer;
    closer.kind = ServerMode::ClosesAtOnce;
    ServerMode foreignChain = serving(c.strangerStation);
    foreignChain.chainFile = c.strangerChain;
    ServerMode rejectsMasterTls12 = serving(c.station);
    rejectsMasterTls12.askClientCert = true;
    rejectsMasterTls12.tls12Only = true;
    ServerMode rejectsMasterTls13 = serving(c.station);
    rejectsMasterTls13.askClientCert = true;
    ServerMode silent;
    silent.kind = ServerMode::PlainSilent;
    const std::string vf = "TLS handshake failed: certificate verify failed ";
    return {
        // The files: nothing goes on the network.
        {"CaFileMissing", serving(c.station), mutual(c.missing),
         "TLS CaFile '" + c.missing + "' cannot be read: No such file or directory, not connecting", false},
        {"CaFileNotPem", serving(c.station), mutual(c.notPem),
         "TLS CaFile '" + c.notPem + "' holds no usable certificate: no certificate or crl found, not connecting", false},
        {"CaFileAbsent", serving(c.station), with([](TlsConfig& t) { t.caFile.clear(); }),
         "TLS CaFile is missing in <Tls>, not connecting", false},
        {"CertFileMissing", serving(c.station), with([&](TlsConfig& t) { t.certFile = c.missing; }),
         "TLS CertFile '" + c.missing + "' cannot be read: No such file or directory, not connecting", false},
        {"KeyFileMissing", serving(c.station), with([&](TlsConfig& t) { t.keyFile = c.missing; }),
         "TLS KeyFile '" + c.missing + "' cannot be read: No such file or directory, not connecting", false},
        {"KeyWithoutCert", serving(c.station), with([](TlsConfig& t) { t.certFile.clear(); }),
         "TLS KeyFile is given without CertFile, not connecting", false},
        {"KeyOfAnotherCertificate", serving(c.station),
         with([&](TlsConfig& t) { t.keyFile = c.otherMaster.keyPath; }),
         "TLS KeyFile '" + c.otherMaster.keyPath + "' does not match CertFile '" + c.master.certPath +
             "', not connecting",
         false},
        {"CrlFileMissing", serving(c.station), with([&](TlsConfig& t) { t.crlFile = c.missing; }),
         "TLS CrlFile '" + c.missing + "' cannot be read: No such file or directory, not connecting", false},
        {"MinVersionUnknown", serving(c.station), with([](TlsConfig& t) { t.minVersion = "1.1"; }),
         "TLS MinVersion '1.1' is neither 1.2 nor 1.3, not connecting", false},
        // The outstation's certificate.
        {"UnknownCa", serving(c.strangerStation), mutual(), vf + "(unable to get local issuer certificate)", true},
        {"SelfSigned", serving(c.selfSigned), mutual(), vf + "(self-signed certificate)", true},
        {"ChainToAnUntrustedRoot", foreignChain, mutual(), vf + "(self-signed certificate in certificate chain)", true},
        {"Expired", serving(c.expired), mutual(), vf + "(certificate has expired)", true},
        {"NotYetValid", serving(c.notYetValid), mutual(), vf + "(certificate is not yet valid)", true},
        {"Revoked", serving(c.revoked), with([&](TlsConfig& t) { t.crlFile = c.crl; }),
         vf + "(certificate revoked)", true},
        {"AddressMismatch", serving(c.elsewhere), mutual(), vf + "(IP address mismatch)", true},
        {"NameMismatch", serving(c.station), with([](TlsConfig& t) { t.serverName = "other.test"; }),
         vf + "(hostname mismatch)", true},
        // A DNS name must be in the subjectAltName; the common name does not count.
        {"NameOnlyInCommonName", serving(c.commonNameOnly), with([](TlsConfig& t) { t.serverName = "cn-only.test"; }),
         vf + "(hostname mismatch)", true},
        // What the two sides can agree on.
        {"NoClientCertificate", demandsCert, with([](TlsConfig& t) { t.certFile.clear(), t.keyFile.clear(); }),
         "TLS receive failed: tlsv13 alert certificate required", true},
        // The outstation refuses the driver's certificate: during the
        // handshake with TLS 1.2, just after it with TLS 1.3.
        {"DriverCertificateOfAnotherCaTls12", rejectsMasterTls12,
         with([&](TlsConfig& t) { t.certFile = c.strangerMaster.certPath, t.keyFile = c.strangerMaster.keyPath; }),
         "TLS handshake failed: tlsv1 alert unknown ca", true},
        {"DriverCertificateOfAnotherCaTls13", rejectsMasterTls13,
         with([&](TlsConfig& t) { t.certFile = c.strangerMaster.certPath, t.keyFile = c.strangerMaster.keyPath; }),
         "TLS receive failed: tlsv1 alert unknown ca", true},
        {"OutstationBelowMinVersion", tls12, with([](TlsConfig& t) { t.minVersion = "1.3"; }),
         "TLS handshake failed: tlsv1 alert protocol version", true},
        {"OutstationWithoutForwardSecrecy", staticRsa, mutual(), "TLS handshake failed: sslv3 alert handshake failure",
         true},
        // Not TLS at all.
        {"PlainPeerAnswers", talker, mutual(), "TLS handshake failed: wrong version number", true},
        {"PeerClosesWithoutAlert", closer, mutual(), "TLS handshake failed: connection closed by the peer", true},
        {"PlainPeerSilent", silent, mutual(), "TLS handshake not finished within 10 s", true, seconds(10)},
    };
}

class TlsFailure : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        Logger::shutdown();  // lines queue up for the test to read
        // Removes what earlier tests left in the queue; an old ERROR line would otherwise count as
        // an attempt of this test.
        std::vector<LogLine> ignored;
        drainInto(ignored);
    }
};

TEST_P(TlsFailure, EndsTheAttemptWithOneErrorLineAndRetriesFiveSecondsLater) {
    const Case& c = GetParam();
    // Declared before the handler, so it is destroyed after it and is still listening as long as
    // the driver may connect.
    Listener server(c.server);
    auto tags = std::make_shared<TagManager>();
    MasterInfo info;
    info.name = "RTU1";
    info.ipAddress = "127.0.0.1";
    info.port = server.port();
    info.tagManager = tags;
    info.giInterval = 60;
    info.slaveAddress = 1;
    info.tls = c.tls;
    ClientHandler handler(std::move(info));

    std::vector<LogLine> log;
    std::vector<LogLine> errors;
    handler.start();
    // Two attempts need the 5 s pause plus twice the attempt time. For the silent peer that is 25
    // s against a limit of 40 s, for the others about 5 s against 20 s.
    const auto limit = Clock::now() + seconds(20) + 2 * c.attemptTime;
    while (errors.size() < 2 && Clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(20));
        // Only the lines added by this drain are searched, so no error is counted twice in the
        // loop.
        const std::size_t before = log.size();
        drainInto(log);
        for (std::size_t i = before; i < log.size(); ++i)
            if (log[i].level == Logger::ERROR) errors.push_back(log[i]);
    }
    handler.stop();
    drainInto(log);
    for (std::size_t i = errors.size(); i < log.size(); ++i)
        if (log[i].level == Logger::ERROR) errors.push_back(log[i]);

    ASSERT_GE(errors.size(), 2u) << "no second attempt";
    // Each retry has to report the same cause in the same words, and no other ERROR line may
    // appear beside it.
    for (const LogLine& e : errors) EXPECT_EQ(e.text, "[RTU1] " + c.expected);
    // The second attempt starts RECONNECT_DELAY after the first one was given
    // up (the moment of its ERROR line); it fails as fast, or after the handshake limit.
    const double gap = std::chrono::duration<double>(errors[1].at - errors[0].at).count();
    // With attemptTime 0 the gap must lie from 4.95 s to below 8 s; for the silent peer, from
    // 14.95 s to below 18 s.
    EXPECT_GE(gap, 5.0 + c.attemptTime.count() - 0.05);
    EXPECT_LT(gap, 5.0 + c.attemptTime.count() + 3.0);
    if (c.reachesTheNetwork) {
        EXPECT_GE(server.accepted(), 2);
    } else {
        // Zero shows that the files are checked before the socket is connected, on the retry as
        // well as on the first attempt.
        EXPECT_EQ(server.accepted(), 0);
    }
    // Never data transfer on a connection that failed its checks.
    for (const LogLine& l : log) EXPECT_EQ(l.text.find("STARTDT Confirmation"), std::string::npos) << l.text;
}

// The case name becomes the end of the test name, as in .../Expired, so it has to be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Causes, TlsFailure, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The first outcome of a connection to `server`: "established", or the
// first ERROR line after "[RTU1] ".
// With `host`, the connection names the outstation by <Host> (no IpAddress).
std::string firstOutcome(const ServerMode& server, const TlsConfig& tls, const std::string& host = "") {
    Logger::shutdown();
    std::vector<LogLine> log;
    drainInto(log);
    log.clear();
    Listener listener(server);
    MasterInfo info;
    info.name = "RTU1";
    info.ipAddress = "127.0.0.1";
    info.port = listener.port();
    info.tagManager = std::make_shared<TagManager>();
    info.giInterval = 60;
    info.slaveAddress = 1;
    info.tls = tls;
    if (!host.empty()) {
        info.ipAddress = host;
        info.byHost = true;
    }
    ClientHandler handler(std::move(info));
    handler.start();
    std::string outcome;
    const auto limit = Clock::now() + seconds(20);
    while (outcome.empty() && Clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(20));
        const std::size_t before = log.size();
        drainInto(log);
        for (std::size_t i = before; i < log.size() && outcome.empty(); ++i) {
            if (log[i].text.rfind("[RTU1] TLS established: ", 0) == 0) outcome = "established";
            if (log[i].level == Logger::ERROR) outcome = log[i].text.substr(7);
        }
    }
    handler.stop();
    drainInto(log);
    return outcome;
}

// <Host> and no ServerName: a DNS name is the identity the certificate must
// carry (as a DNS name), a literal as an address; ServerName keeps its meaning.
TEST(TlsHost, TheHostIsTheIdentityUnlessServerNameIsGiven) {
    const Certificates& c = certs();
    const std::string mismatch = "TLS handshake failed: certificate verify failed (hostname mismatch)";
    const struct {
        const char* name;
        const TestPki::Identity& station;
        const char* host;
        const char* serverName;
        std::string outcome;
    } cases[] = {
        {"name in the certificate", c.localhostStation, "localhost", "", "established"},
        {"name not in the certificate", c.station, "localhost", "", mismatch},
        {"address literal", c.station, "127.0.0.1", "", "established"},
        {"ServerName decides", c.station, "localhost", "station.test", "established"},
        {"ServerName decides, mismatch", c.localhostStation, "localhost", "station.test", mismatch},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(firstOutcome(serving(k.station), with([&](TlsConfig& t) { t.serverName = k.serverName; }), k.host),
                  k.outcome);
    }
}

struct ChainCase {
    const char* name;
    std::string crlFile;
    std::string outcome;
};

// With a sub-CA between the root and the outstation, the revocation lists in
// CrlFile are checked for every certificate of the chain they cover: the
// outstation's (whose issuer's list must be there) and the sub-CA's (when the
// root's list is there too).
TEST(TlsChainRevocation, EveryCertificateTheFileHasAListForIsChecked) {
    const Certificates& c = certs();
    const std::string vf = "TLS handshake failed: certificate verify failed ";
    const std::vector<ChainCase> cases = {
        {"the issuer's list alone", c.subCrl, "established"},
        {"the issuer's and the root's lists", c.bothCrls, "established"},
        {"the station revoked by its issuer", c.subCrlRevoking, vf + "(certificate revoked)"},
        {"the sub-CA revoked by the root", c.subRevokedByRoot, vf + "(certificate revoked)"},
        {"the root's list alone", c.rootCrl, vf + "(unable to get certificate CRL)"},
    };
    for (const ChainCase& k : cases) {
        SCOPED_TRACE(k.name);
        TlsConfig tls = mutual(c.chain);
        tls.crlFile = k.crlFile;
        EXPECT_EQ(firstOutcome(serving(c.subStation), tls), k.outcome);
    }
}

TEST(TlsKeyFile, ReadableByOthersGivesOneWarningAtStart) {
    Logger::shutdown();
    std::vector<LogLine> log;
    drainInto(log);
    log.clear();
    // A separate PKI, so that the chmod below does not touch the master key shared by the other
    // tests.
    TestPki pki;
    const TestPki::Identity& id = pki.issue("open", {"master"});
    chmod(id.keyPath.c_str(), 0644);
    MasterInfo info;
    info.name = "RTU1";
    info.ipAddress = "127.0.0.1";
    info.port = 1;
    info.tagManager = std::make_shared<TagManager>();
    info.tls.enabled = true;
    // The missing CaFile stops each attempt before the network, so port 1 is never contacted and
    // the second error follows after about 5 s.
    info.tls.caFile = certs().missing;  // every attempt fails at once
    info.tls.certFile = id.certPath;
    info.tls.keyFile = id.keyPath;
    ClientHandler handler(std::move(info));
    handler.start();
    int errors = 0;
    const auto limit = Clock::now() + seconds(15);
    while (errors < 2 && Clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(20));
        const std::size_t before = log.size();
        drainInto(log);
        for (std::size_t i = before; i < log.size(); ++i) errors += log[i].level == Logger::ERROR;
    }
    handler.stop();
    std::vector<std::string> warnings;
    for (const LogLine& l : log)
        if (l.level == Logger::WARN) warnings.push_back(l.text);
    ASSERT_EQ(errors, 2);
    // Two attempts were made by now, so a warning issued per attempt would show up here as 2.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[RTU1] TLS KeyFile '" + id.keyPath +
                               "' is readable by group or others (mode 0644); allow only its owner");
}

}  // namespace
