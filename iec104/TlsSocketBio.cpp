/*
 * Gives OpenSSL a socket BIO whose writes cannot raise SIGPIPE. create() stores the descriptor in
 * the BIO's data pointer, and the callbacks take it from there for send and recv. They mark a
 * would-block result as retryable, which is how SSL_get_error comes to report WANT_READ or
 * WANT_WRITE.
 */
#include "iec104/TlsSocketBio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace {

int fdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int bioWrite(BIO* bio, const char* data, int size) {
    // A retry flag left from an earlier call would make a real failure look like a wait.
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(fdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(fdOf(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void* arg) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            // OpenSSL flushes after its handshake messages and takes 0 as a failure; send has
            // buffered nothing here, so there is nothing to do.
            return 1;
        case BIO_C_GET_FD:
            if (arg) *static_cast<int*>(arg) = fdOf(bio);
            return fdOf(bio);
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, freed when the plug-in is unloaded (no session outlives the
// connections, which are all stopped by then).
struct Method {
    BIO_METHOD* m = nullptr;
    Method() {
        m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "iec104 socket");
        if (m == nullptr) return;
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
    }
    ~Method() { BIO_meth_free(m); }
};

BIO_METHOD* method() {
    // A function-local static is built once, even when several connection threads arrive together.
    static const Method instance;
    return instance.m;
}

}  // namespace

BIO* TlsSocketBio::create(int fd) {
    BIO_METHOD* m = method();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return bio;
}
