#pragma once

#include <memory>
#include <string>

#include "config/TlsConfig.h"

struct ssl_ctx_st;

// One connection's TLS settings made ready for handshakes: TLS 1.2 or 1.3
// only, forward-secret AEAD suites only, no renegotiation, the outstation's
// certificate verified against CaFile (and CrlFile), the driver's own
// certificate and key when given.
class TlsContext {
public:
    // Loads every file of `config`. On a missing, unreadable or malformed
    // file, a key that does not match its certificate or a bad setting:
    // nullptr, and `error` names the attribute, the file and the reason.
    // `ipAddress` is the identity checked when ServerName is empty.
    static std::unique_ptr<TlsContext> create(const TlsConfig& config, const std::string& ipAddress,
                                              std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }
    // The name or address the outstation's certificate must carry.
    const std::string& peerIdentity() const { return peerIdentity_; }
    bool peerIdentityIsAddress() const { return peerIdentityIsAddress_; }

    // A private key file that its group or others may read: true, with its
    // permission bits in `mode`.
    static bool keyFileReadableByOthers(const std::string& path, unsigned& mode);

private:
    TlsContext() = default;
    ssl_ctx_st* ctx_ = nullptr;
    std::string peerIdentity_;
    bool peerIdentityIsAddress_ = false;
};
