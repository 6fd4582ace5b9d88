#pragma once

#include <memory>
#include <string>

#include "config/TlsConfig.h"

struct ssl_ctx_st;

// TLS settings made ready for handshakes: TLS 1.2 or 1.3 only,
// forward-secret AEAD suites only, no renegotiation, the outstation's
// certificate verified against CaFile (and CrlFile), the driver's own
// certificate and key when given. The identity the outstation's certificate
// must carry is each session's (TlsSession), so connections with the same
// files share one context (TlsContextCache).
class TlsContext {
public:
    // Loads every file of `config`. On a missing, unreadable or malformed
    // file, a key that does not match its certificate or a bad setting:
    // nullptr, and `error` names the attribute, the file and the reason.
    static std::unique_ptr<TlsContext> create(const TlsConfig& config, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }

    // The name or address the outstation's certificate must carry: ServerName,
    // or else the connection's IpAddress.
    static std::string peerIdentity(const TlsConfig& config, const std::string& ipAddress);
    // An IPv4 or IPv6 address (matched against the certificate's IP
    // entries), not a DNS name.
    static bool isAddress(const std::string& identity);
    // Whether OpenSSL can check a certificate for `identity`; if not, false
    // and `error` says why.
    static bool checkableIdentity(const std::string& identity, std::string& error);

    // A private key file that its group or others may read: true, with its
    // permission bits in `mode`.
    static bool keyFileReadableByOthers(const std::string& path, unsigned& mode);

private:
    TlsContext() = default;
    ssl_ctx_st* ctx_ = nullptr;
};
