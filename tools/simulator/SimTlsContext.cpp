/*
 * Turns a SimTlsConfig into an OpenSSL server context from which SimTlsConnection makes its
 * sessions. The steps run in order, and the first that fails returns nullptr with its reason in
 * error, while the unique_ptr frees the half-built context.
 */
#include "SimTlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

std::string opensslReason() {
    const unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return r ? r : "unknown error";
}

// An empty passphrase makes an encrypted key fail to load instead of stopping at a terminal
// prompt.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

SimTlsContext::~SimTlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

std::unique_ptr<SimTlsContext> SimTlsContext::create(const SimTlsConfig& config, std::string& error) {
    ERR_clear_error();
    std::unique_ptr<SimTlsContext> c(new SimTlsContext);
    c->ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX* ctx = c->ctx_;
    if (!ctx) {
        error = "TLS: " + opensslReason();
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Permits short writes, and a retry from a different buffer address as long as the data is the
    // same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One socket read may fetch several records, which is why SimTlsConnection::recv checks for
    // pending data.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (config.maxVersion == "1.2") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (!config.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, config.ciphers.c_str()) != 1) {
        error = "tls-ciphers '" + config.ciphers + "': " + opensslReason();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, config.certFile.c_str()) != 1) {
        error = "tls-cert '" + config.certFile + "': " + opensslReason();
        return nullptr;
    }
    // One PEM file may hold both certificate and key.
    const std::string& key = config.keyFile.empty() ? config.certFile : config.keyFile;
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "tls-key '" + key + "': " + opensslReason();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "tls-key '" + key + "' does not match tls-cert '" + config.certFile + "'";
        ERR_clear_error();
        return nullptr;
    }
    if (!config.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, config.caFile.c_str(), nullptr) != 1) {
            error = "tls-ca '" + config.caFile + "': " + opensslReason();
            return nullptr;
        }
        // These names tell the master which issuers are accepted; the context takes ownership of
        // the list.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.caFile.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
        // SSL_VERIFY_PEER alone still admits a master that sends no certificate, but a certificate
        // that is sent must verify.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (config.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
    } else if (config.requireClientCert) {
        error = "tls-require-client-cert needs tls-ca";
        return nullptr;
    }
    return c;
}
