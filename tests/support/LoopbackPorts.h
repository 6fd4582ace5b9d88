// Loopback ports that are free at this moment, for peers started by tests
// and benchmarks (and, once closed, ports where connections are refused).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// A TCP socket bound to a port of 127.0.0.1 the system picks, not listening;
// `port` is that port.
inline int bindAnyLoopbackPort(unsigned& port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// `count` distinct ports: all are bound at once, then released.
inline std::vector<unsigned> freeLoopbackPorts(int count) {
    std::vector<int> socks;
    std::vector<unsigned> ports(static_cast<std::size_t>(count));
    for (unsigned& port : ports) socks.push_back(bindAnyLoopbackPort(port));
    for (int s : socks) close(s);
    return ports;
}

// A port on which nothing listens: connections to it are refused. The port
// stays bound, not listening, for the life of the program: released, it could
// be handed to an outstation another test program starts meanwhile, and a
// driver meant to be refused would connect to it instead (and, as an
// outstation takes the newest master, end that test's own connection).
inline unsigned refusedPort() {
    static const unsigned port = [] {
        unsigned bound = 0;
        bindAnyLoopbackPort(bound);  // the socket is never closed
        return bound;
    }();
    return port;
}

// Taken before main, so that tests counting their descriptors never see it appear.
inline const unsigned refusedPortOfThisProgram = refusedPort();
