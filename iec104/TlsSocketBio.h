#pragma once

struct bio_st;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE in the
// host process when the outstation has gone. This one sends with
// MSG_NOSIGNAL and otherwise behaves the same on a non-blocking socket.
class TlsSocketBio {
public:
    // A BIO on fd (not owned: closing the BIO leaves the socket open), or nullptr.
    static bio_st* create(int fd);
};
