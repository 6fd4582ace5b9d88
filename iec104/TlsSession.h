#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TlsContext;
struct ssl_st;

// The client side of one TLS connection on a non-blocking socket: the
// handshake in steps, then reads and writes that never block.
class TlsSession {
public:
    enum class Step { Done, WantRead, WantWrite, Failed };

    // A session that requires the outstation's certificate to carry
    // `identity` (TlsContext::peerIdentity); nullptr with `error` when
    // OpenSSL cannot set it up.
    static std::unique_ptr<TlsSession> connect(const TlsContext& context, int fd, const std::string& identity,
                                               std::string& error);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // One step of the handshake; on Failed, `error` holds OpenSSL's reason
    // (with the certificate check's reason when that failed).
    Step handshake(std::string& error);
    // Negotiated version and suite, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
    std::string describe() const;

    // Like recv: octets read (reads records until `size` is filled or none is
    // left buffered), 0 when the peer closed the connection, or -1 with
    // errno EAGAIN (nothing yet) or EPROTO (`error` says why).
    ssize_t read(uint8_t* data, std::size_t size, std::string& error);
    // Octets inside the session that poll cannot see and a read would
    // return now (decrypted, or whole records read ahead): read again
    // without waiting. The start of a record whose rest has not arrived does
    // not count: its rest arrives as POLLIN.
    bool buffered() const;

    // The whole of data as records: Done once the socket has taken it or
    // the session holds what it could not take yet (holdsOutput; flush sends
    // it when the socket takes octets again), Failed otherwise. Never waits.
    Step write(const uint8_t* data, std::size_t size, std::string& error);
    // Sends what the session holds: Done when all is out, WantWrite (or
    // WantRead) while the socket takes no more, or Failed.
    Step flush(std::string& error);
    bool holdsOutput() const { return !held_.empty(); }
    std::size_t heldOctets() const { return held_.size(); }
    // The last read waits for the socket to take octets.
    bool wantsWrite() const { return wantWrite_; }

    // At most this much is held for a socket that takes nothing: a connection
    // whose window and acknowledgements need more is failed instead.
    static constexpr std::size_t MAX_HELD = 16 * 1024;

    // Sends close_notify once, without waiting for the answer.
    void shutdown();

private:
    explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
    std::string reason(int result, int code);
    // The Step of an SSL_do_handshake or SSL_write that returned `result`.
    Step outcome(int result, std::string& error);
    ssl_st* ssl_;
    bool wantWrite_ = false;
    bool fatal_ = false;
    // What the socket has not taken yet: a record begun by SSL_write, which
    // must be repeated with these octets at its start, and what was written
    // since. Kept (capacity included) for the session's life.
    std::vector<uint8_t> held_;
    // The last read or handshake step stopped for want of octets from the
    // socket: what read-ahead still holds is an incomplete record.
    bool drained_ = false;
};
