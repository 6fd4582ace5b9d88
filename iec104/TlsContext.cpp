#include "iec104/TlsContext.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// TLS 1.2 suites: ephemeral (EC)DH key exchange and authenticated encryption
// only. TLS 1.3 has nothing else, so its default suites stay.
const char* const TLS12_CIPHERS =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure, e.g. "no certificate or crl found".
std::string lastReason() {
    const unsigned long e = ERR_peek_last_error();
    // An empty queue gives code 0, and a code without a known text gives null; both end in the
    // generic wording.
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason ? reason : "unknown OpenSSL error";
    ERR_clear_error();
    return text;
}

// A file the connection thread cannot open says so with the system's reason,
// before OpenSSL turns it into "system lib".
bool readable(const char* attribute, const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = std::string(attribute) + " '" + path + "' cannot be read: " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// Never prompts for a pass phrase (there is nobody to answer): an encrypted
// key fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

// With a revocation list, every certificate of the outstation's chain is
// checked against the list of its issuer that the file holds; the
// outstation's own certificate must have one. A CA certificate higher up
// whose issuer has no list in the file is not checked (a file with just the
// list of the CA that issued the outstation's certificate works as before).
int verifyChain(int ok, X509_STORE_CTX* store) {
    if (ok == 0 && X509_STORE_CTX_get_error(store) == X509_V_ERR_UNABLE_TO_GET_CRL &&
        X509_STORE_CTX_get_error_depth(store) > 0) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    return ok;
}

}  // namespace

bool TlsContext::isAddress(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string TlsContext::peerIdentity(const TlsConfig& config, const std::string& ipAddress) {
    return config.serverName.empty() ? ipAddress : config.serverName;
}

bool TlsContext::checkableIdentity(const std::string& identity, std::string& error) {
    ERR_clear_error();
    X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
    const int set = param == nullptr             ? 0
                    : isAddress(identity) ? X509_VERIFY_PARAM_set1_ip_asc(param, identity.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, identity.c_str(), 0);
    if (param) X509_VERIFY_PARAM_free(param);
    if (set == 1) return true;
    error = "ServerName '" + identity + "' cannot be checked: " + lastReason();
    return false;
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

// An empty path or a failed stat gives false and leaves `mode` untouched. Only the read bits of
// group and others decide: 0640 gives true, 0600 gives false, and `mode` is set in both cases.
bool TlsContext::keyFileReadableByOthers(const std::string& path, unsigned& mode) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    mode = static_cast<unsigned>(st.st_mode & 07777);
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::unique_ptr<TlsContext> TlsContext::create(const TlsConfig& config, std::string& error) {
    ERR_clear_error();
    if (config.caFile.empty()) {
        error = "CaFile is missing in <Tls>";
        return nullptr;
    }
    if (config.certFile.empty() != config.keyFile.empty()) {
        error = config.certFile.empty() ? "KeyFile is given without CertFile" : "CertFile is given without KeyFile";
        return nullptr;
    }
    int minVersion = TLS1_2_VERSION;
    if (config.minVersion == "1.3") {
        minVersion = TLS1_3_VERSION;
    } else if (!config.minVersion.empty() && config.minVersion != "1.2") {
        error = "MinVersion '" + config.minVersion + "' is neither 1.2 nor 1.3";
        return nullptr;
    }

    std::unique_ptr<TlsContext> context(new TlsContext);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        error = "cannot set up TLS: " + lastReason();
        return nullptr;
    }
    context->ctx_ = ctx;
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    // No renegotiation in either direction, no compression, no session
    // tickets kept: every connection makes a full handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) {
        error = "cannot set the cipher suites: " + lastReason();
        return nullptr;
    }
    // Records are read ahead into OpenSSL's buffer: one read system call per
    // burst of records instead of two per record. The read and write buffers
    // (some 17 KiB each) are given back whenever they are empty, so a quiet
    // connection holds neither.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    if (!readable("CaFile", config.caFile, error)) return nullptr;
    if (SSL_CTX_load_verify_locations(ctx, config.caFile.c_str(), nullptr) != 1) {
        error = "CaFile '" + config.caFile + "' holds no usable certificate: " + lastReason();
        return nullptr;
    }
    if (!config.certFile.empty()) {
        if (!readable("CertFile", config.certFile, error)) return nullptr;
        if (SSL_CTX_use_certificate_chain_file(ctx, config.certFile.c_str()) != 1) {
            error = "CertFile '" + config.certFile + "' holds no usable certificate: " + lastReason();
            return nullptr;
        }
        if (!readable("KeyFile", config.keyFile, error)) return nullptr;
        const bool loaded = SSL_CTX_use_PrivateKey_file(ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        const bool mismatch = !loaded && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        if (!loaded && !mismatch) {
            error = "KeyFile '" + config.keyFile + "' holds no usable private key: " + lastReason();
            return nullptr;
        }
        if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            error = "KeyFile '" + config.keyFile + "' does not match CertFile '" + config.certFile + "'";
            return nullptr;
        }
    }
    if (!config.crlFile.empty()) {
        if (!readable("CrlFile", config.crlFile, error)) return nullptr;
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (lookup == nullptr || X509_load_crl_file(lookup, config.crlFile.c_str(), X509_FILETYPE_PEM) <= 0) {
            error = "CrlFile '" + config.crlFile + "' holds no usable revocation list: " + lastReason();
            return nullptr;
        }
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyChain);
    }

    return context;
}
