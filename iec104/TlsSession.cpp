#include "iec104/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "iec104/TlsContext.h"
#include "iec104/TlsSocketBio.h"

std::unique_ptr<TlsSession> TlsSession::connect(const TlsContext& context, int fd, const std::string& identity,
                                                 std::string& error) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context.get());
    BIO* bio = ssl ? TlsSocketBio::create(fd) : nullptr;
    if (bio) SSL_set_bio(ssl, bio, bio);
    // The identity is the session's: the context is shared by every
    // connection with the same files.
    const bool address = TlsContext::isAddress(identity);
    X509_VERIFY_PARAM* param = ssl ? SSL_get0_param(ssl) : nullptr;
    const bool identitySet =
        param != nullptr && (address ? X509_VERIFY_PARAM_set1_ip_asc(param, identity.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, identity.c_str(), 0)) == 1;
    // A DNS name is matched against the subjectAltName only, never the
    // subject's common name (which names, but does not bind, an identity).
    if (identitySet)
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (ssl == nullptr || bio == nullptr || !identitySet) {
        const unsigned long e = ERR_get_error();
        const char* why = e ? ERR_reason_error_string(e) : nullptr;
        error = why ? why : "cannot set up the session";
        ERR_clear_error();
        if (ssl) SSL_free(ssl);
        return nullptr;
    }
    // A name (not an address) is also sent as SNI, so an outstation behind
    // one address with several certificates picks the right one.
    if (!address) SSL_set_tlsext_host_name(ssl, identity.c_str());
    SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(ssl));
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

std::string TlsSession::reason(int result, int code) {
    std::string text;
    if (code == SSL_ERROR_SSL) {
        const unsigned long e = ERR_peek_last_error();
        // Some OpenSSL versions report a connection ended without close_notify as a protocol
        // error; it gets the same wording as a plain close.
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            text = "connection closed by the peer";
        } else {
            const char* why = e ? ERR_reason_error_string(e) : nullptr;
            text = why ? why : "protocol error";
        }
        // The queue says only that verification failed; the verify result adds why, for instance
        // an expired certificate.
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    } else if (code == SSL_ERROR_SYSCALL) {
        // Without an errno there is no system failure to name, so the socket simply ended.
        text = result == 0 || errno == 0 ? "connection closed by the peer" : std::strerror(errno);
    } else if (code == SSL_ERROR_ZERO_RETURN) {
        text = "connection closed by the peer (close_notify)";
    } else {
        text = "OpenSSL error " + std::to_string(code);
    }
    ERR_clear_error();
    return text;
}

TlsSession::Step TlsSession::handshake(std::string& error) {
    ERR_clear_error();
    const Step step = outcome(SSL_do_handshake(ssl_), error);
    // Waiting for the peer's next flight: anything read ahead is its start.
    // Once done, read-ahead may hold application data already.
    drained_ = step == Step::WantRead;
    return step;
}

TlsSession::Step TlsSession::outcome(int result, std::string& error) {
    if (result > 0) {
        wantWrite_ = false;
        return Step::Done;
    }
    const int code = SSL_get_error(ssl_, result);
    wantWrite_ = code == SSL_ERROR_WANT_WRITE;
    if (code == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (code == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    // After a fatal error OpenSSL forbids SSL_shutdown on the session, so shutdown() has to skip
    // it.
    fatal_ = true;
    error = reason(result, code);
    return Step::Failed;
}

std::string TlsSession::describe() const {
    const char* suite = SSL_get_cipher_name(ssl_);
    return std::string(SSL_get_version(ssl_)) + " " + (suite ? suite : "?");
}

bool TlsSession::buffered() const {
    // Read-ahead may hold whole records not yet decrypted, or only the start
    // of one. After a read that asked for more octets, what is left is the
    // start of a record: poll must wait for the rest, not spin on it.
    return SSL_pending(ssl_) > 0 || (!drained_ && SSL_has_pending(ssl_) == 1);
}

ssize_t TlsSession::read(uint8_t* data, std::size_t size, std::string& error) {
    std::size_t total = 0;
    wantWrite_ = false;
    while (total < size) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, data + total, static_cast<int>(std::min<std::size_t>(size - total, 1u << 30)));
        if (r > 0) {
            drained_ = false;
            total += static_cast<std::size_t>(r);
            // Another call would only find the socket empty; poll says when it is not.
            if (SSL_has_pending(ssl_) != 1) break;
            continue;
        }
        const int code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            wantWrite_ = code == SSL_ERROR_WANT_WRITE;
            drained_ = code == SSL_ERROR_WANT_READ;
            // A quiet connection keeps no read buffer (some 17 KiB): after the
            // handshake's last messages it would otherwise stay until the
            // first application data (buffers released when empty only
            // cover those).
            if (drained_ && SSL_has_pending(ssl_) != 1) SSL_free_buffers(ssl_);
            break;
        }
        // What was read before the end still counts; the end shows on the next call.
        if (total > 0) {
            ERR_clear_error();
            break;
        }
        const int savedErrno = errno;
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        if (code == SSL_ERROR_SYSCALL && (r == 0 || savedErrno == 0)) return 0;
        if (code == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return 0;
        }
        fatal_ = true;
        error = reason(r, code);
        errno = EPROTO;
        return -1;
    }
    if (total > 0) return static_cast<ssize_t>(total);
    errno = EAGAIN;
    return -1;
}

TlsSession::Step TlsSession::write(const uint8_t* data, std::size_t size, std::string& error) {
    if (!held_.empty()) {
        // Behind what waits already, in order.
        if (held_.size() + size > MAX_HELD) {
            fatal_ = true;
            error = "more than " + std::to_string(MAX_HELD / 1024) + " KiB waiting for the socket";
            return Step::Failed;
        }
        held_.insert(held_.end(), data, data + size);
        return Step::Done;
    }
    ERR_clear_error();
    const int r = SSL_write(ssl_, data, static_cast<int>(size));
    if (r > 0) return Step::Done;
    const int code = SSL_get_error(ssl_, r);
    if (code != SSL_ERROR_WANT_WRITE && code != SSL_ERROR_WANT_READ) return outcome(r, error);
    // A record is partly out: the rest goes when the socket takes octets
    // again. The repeated SSL_write carries the same octets first, and may
    // carry more (OpenSSL takes a longer buffer, and a moved one with
    // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
    held_.assign(data, data + size);
    return Step::Done;
}

TlsSession::Step TlsSession::flush(std::string& error) {
    if (held_.empty()) return Step::Done;
    ERR_clear_error();
    const int r = SSL_write(ssl_, held_.data(), static_cast<int>(held_.size()));
    if (r > 0) {
        held_.clear();
        return Step::Done;
    }
    const int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    if (code == SSL_ERROR_WANT_READ) return Step::WantRead;
    fatal_ = true;
    error = reason(r, code);
    return Step::Failed;
}

void TlsSession::shutdown() {
    // Before the handshake has finished there is no session to close, and OpenSSL treats the call
    // as an error.
    if (fatal_ || SSL_is_init_finished(ssl_) != 1) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    // Makes a second call do nothing.
    fatal_ = true;
}
