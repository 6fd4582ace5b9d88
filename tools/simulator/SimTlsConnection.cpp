/*
 * Lets OpenSSL run over a non-blocking socket behind calls that behave like the system's own. The
 * constructor binds a session to a small socket BIO; handshake is then repeated until it returns
 * 1, after which recv and send carry data and shutdown says goodbye. Errors that end the session
 * pass through fail, which keeps their text and sets fatal_. The OpenSSL error queue is cleared
 * before each I/O call because SSL_get_error also looks at it, and a stale entry would distort the
 * result. Closing the descriptor is left to the caller.
 */
#include "SimTlsConnection.h"

#include "SimTlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// A socket BIO that sends with MSG_NOSIGNAL: a vanished master must not raise SIGPIPE in a test.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* p, int n) {
    BIO_clear_retry_flags(b);
    const ssize_t r = ::send(fdOf(b), p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    // Without the retry flag SSL_get_error would report a system call failure instead of
    // WANT_WRITE, and a full socket buffer would end the session.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int bioRead(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    const ssize_t r = ::recv(fdOf(b), p, static_cast<std::size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(r);
}

// OpenSSL flushes the BIO during the handshake and needs success back; nothing is buffered here,
// so there is nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO* newBio(int fd) {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    // The method table is built once and shared by all sessions. If that fails, it stays null and
    // each later call returns null.
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sim socket");
        if (!method) return;
        BIO_meth_set_write(method, bioWrite);
        BIO_meth_set_read(method, bioRead);
        BIO_meth_set_ctrl(method, bioCtrl);
        BIO_meth_set_create(method, bioCreate);
    });
    BIO* b = method ? BIO_new(method) : nullptr;
    if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return b;
}

}  // namespace

SimTlsConnection::SimTlsConnection(const SimTlsContext& context, int fd) {
    ssl_ = SSL_new(context.get());
    BIO* b = ssl_ ? newBio(fd) : nullptr;
    if (b) {
        // The session takes ownership of the BIO, here one object for both directions, so SSL_free
        // releases it too.
        SSL_set_bio(ssl_, b, b);
        SSL_set_accept_state(ssl_);
    } else {
        fatal_ = true;
        error_ = "cannot set up a TLS session";
    }
}

SimTlsConnection::~SimTlsConnection() {
    if (ssl_) SSL_free(ssl_);
}

// Must run straight after the failed call, while errno and the error queue still describe it.
void SimTlsConnection::fail(int result, int code) {
    fatal_ = true;
    const unsigned long e = ERR_peek_last_error();
    if (code == SSL_ERROR_SSL && e) {
        const char* r = ERR_reason_error_string(e);
        error_ = r ? r : "TLS error";
    } else if (code == SSL_ERROR_SYSCALL) {
        error_ = result == 0 || errno == 0 ? "connection closed" : std::strerror(errno);
    } else {
        error_ = "TLS error " + std::to_string(code);
    }
    ERR_clear_error();
}

int SimTlsConnection::handshake() {
    if (fatal_) return -1;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        established_ = true;
        wantWrite_ = false;
        return 1;
    }
    const int code = SSL_get_error(ssl_, r);
    wantWrite_ = code == SSL_ERROR_WANT_WRITE;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
    fail(r, code);
    return -1;
}

// Gathers records until size is reached or OpenSSL holds nothing more. Read-ahead can leave data
// inside OpenSSL that the socket no longer signals as readable, so stopping after one record could
// strand it.
ssize_t SimTlsConnection::recv(uint8_t* data, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, data + total, static_cast<int>(std::min<std::size_t>(size - total, 1u << 30)));
        if (r > 0) {
            total += static_cast<std::size_t>(r);
            if (SSL_has_pending(ssl_) != 1) break;
            continue;
        }
        const int code = SSL_get_error(ssl_, r);
        // Octets already read are handed over before any close or error is reported.
        if (total > 0 || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            break;
        }
        if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && (r == 0 || errno == 0))) return 0;
        // A peer that drops TCP without close_notify can show up as this protocol error; it is
        // treated as an ordinary end of data.
        if (code == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return 0;
        }
        fail(r, code);
        errno = EPROTO;
        return -1;
    }
    if (total > 0) return static_cast<ssize_t>(total);
    errno = EAGAIN;
    return -1;
}

// May take fewer octets than offered. After EAGAIN the caller has to offer the same data again.
ssize_t SimTlsConnection::send(const uint8_t* data, std::size_t size) {
    ERR_clear_error();
    const int r = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    if (r > 0) return r;
    const int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    fail(r, code);
    errno = EPIPE;
    return -1;
}

void SimTlsConnection::shutdown() {
    // OpenSSL forbids SSL_shutdown before the handshake is complete or after a fatal error.
    if (fatal_ || !established_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}
