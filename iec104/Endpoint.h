// Where a connection goes: a host (a DNS name, an IPv4 or an IPv6 literal)
// and a TCP port, resolved into the socket addresses to try, in the order
// the resolver gives them.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Endpoint {
public:
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
        int family() const { return storage.ss_family; }
        const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    };

    // "127.0.0.1:2404" or "[::1]:2404".
    static std::string text(const Address& address);

    // Every TCP address of `host` and `port`. A literal is converted at
    // once; a name is resolved by the system's resolver in the background,
    // and the wait gives up (false, `why` "stopped") within 50 ms of
    // `keepGoing` turning false, so a stop is never held up by a slow DNS
    // server. false with the resolver's reason when nothing is found.
    static bool resolve(const std::string& host, uint16_t port, const std::atomic<bool>& keepGoing,
                        std::vector<Address>& out, std::string& why);
};
