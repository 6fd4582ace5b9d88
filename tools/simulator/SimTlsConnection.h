// One accepted TLS connection of a station on its non-blocking socket: the handshake in steps, then
// recv and send with the system calls' contract, so the APCI code above is the plain stations'.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class SimTlsContext;
struct ssl_st;

class SimTlsConnection {
public:
    SimTlsConnection(const SimTlsContext& context, int fd);
    ~SimTlsConnection();
    SimTlsConnection(const SimTlsConnection&) = delete;
    SimTlsConnection& operator=(const SimTlsConnection&) = delete;

    // 1: established; 0: call again when the socket is ready (wantWrite says for what); -1: failed (error()).
    int handshake();
    bool established() const { return established_; }
    bool wantWrite() const { return wantWrite_; }
    const std::string& error() const { return error_; }

    // As ::recv and ::send on a non-blocking socket (errno EAGAIN, or EPROTO with error()).
    ssize_t recv(uint8_t* data, std::size_t size);
    ssize_t send(const uint8_t* data, std::size_t size);
    // close_notify, without waiting for the answer.
    void shutdown();

private:
    void fail(int result, int code);
    ssl_st* ssl_ = nullptr;
    bool established_ = false;
    bool wantWrite_ = false;
    bool fatal_ = false;
    std::string error_;
};
