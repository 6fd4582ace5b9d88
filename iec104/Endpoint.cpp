/*
 * Turns a host and port into socket addresses, and an address back into text. A resolve first
 * tries the host as a numeric literal and only then queues a background lookup, which it polls in
 * short slices so that it can notice a stop. A lookup that cannot be cancelled is parked in a list
 * shared by all callers under a mutex, and the next resolve frees those that have finished.
 */
#include "iec104/Endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <time.h>

namespace {

constexpr long WAIT_SLICE_NS = 50 * 1000 * 1000;

// Requests given up while the resolver still works on them: the resolver
// writes into them until it is done, so they are freed only afterwards, by
// a later resolve.
struct Request {
    gaicb cb{};
    addrinfo hints{};
    std::string host;
    std::string service;
};

std::mutex abandonedMutex;
std::vector<Request*> abandoned;

// The result list belongs to the resolver library and needs freeaddrinfo; it is null when the
// lookup failed or was cancelled.
void freeRequest(Request* request) {
    if (request->cb.ar_result != nullptr) freeaddrinfo(request->cb.ar_result);
    delete request;
}

void reapAbandoned() {
    std::lock_guard<std::mutex> lock(abandonedMutex);
    for (auto it = abandoned.begin(); it != abandoned.end();) {
        // Any other code, success or failure, means the resolver no longer touches the request.
        if (gai_error(&(*it)->cb) == EAI_INPROGRESS) {
            ++it;
            continue;
        }
        freeRequest(*it);
        it = abandoned.erase(it);
    }
}

void collect(const addrinfo* list, std::vector<Endpoint::Address>& out) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // An address longer than the storage would overflow the copy below, so it is left out.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint::Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
}

std::string reason(int code) {
    if (code == EAI_SYSTEM) return std::strerror(errno);
    return gai_strerror(code);
}

}  // namespace

std::string Endpoint::text(const Address& address) {
    // The question mark stays in the text if inet_ntop fails.
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.family() == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return std::string("[") + host + "]:" + std::to_string(port);
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

bool Endpoint::resolve(const std::string& host, uint16_t port, const std::atomic<bool>& keepGoing,
                       std::vector<Address>& out, std::string& why) {
    out.clear();
    reapAbandoned();
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;

    // A literal needs no resolver.
    addrinfo* list = nullptr;
    // AI_NUMERICHOST makes this call fail at once for a name, without any lookup.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
        collect(list, out);
        freeaddrinfo(list);
        // The comma expression sets the reason and yields false, evaluated only when the list came
        // out empty.
        return !out.empty() || (why = "no TCP address", false);
    }

#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow the threads the resolver starts for
    // getaddrinfo_a (it crashes in them): its builds resolve in this thread,
    // and a stop waits for the lookup.
    (void)keepGoing;
    hints.ai_flags = AI_NUMERICSERV;
    const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (code != 0) {
        why = reason(code);
        return false;
    }
    collect(list, out);
    freeaddrinfo(list);
    return !out.empty() || (why = "no TCP address", false);
#else
    // On the heap, because the request may have to outlive this call when the wait is given up.
    auto* request = new Request;
    request->host = host;
    request->service = service;
    request->hints = hints;
    // Every address the name has, whatever this host's own addresses: one
    // that cannot be reached fails at once and the next is tried.
    request->hints.ai_flags = AI_NUMERICSERV;
    // The control block points into the request's own strings and hints, so these must neither
    // move nor change until the lookup ends.
    request->cb.ar_name = request->host.c_str();
    request->cb.ar_service = request->service.c_str();
    request->cb.ar_request = &request->hints;
    gaicb* list1[1] = {&request->cb};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    const int started = getaddrinfo_a(GAI_NOWAIT, list1, 1, &none);
    if (started != 0) {
        why = reason(started);
        // Nothing was queued and no result exists, so the request can be deleted directly.
        delete request;
        return false;
    }
    int status = EAI_INPROGRESS;
    while ((status = gai_error(&request->cb)) == EAI_INPROGRESS) {
        if (!keepGoing.load()) {
            // Cancelled, or finished since the last check: either way the resolver is done with it
            // and it can be freed here, with any result it got. EAI_NOTCANCELED means it is still
            // being worked on.
            if (gai_cancel(&request->cb) != EAI_NOTCANCELED) {
                freeRequest(request);
            } else {
                std::lock_guard<std::mutex> lock(abandonedMutex);
                abandoned.push_back(request);
            }
            why = "stopped";
            return false;
        }
        const gaicb* const wait[1] = {&request->cb};
        const timespec slice{0, WAIT_SLICE_NS};
        // The return value is not needed: completion, timeout and a signal all lead back to
        // gai_error, which decides.
        gai_suspend(wait, 1, &slice);
    }
    // The addresses are copied out before freeRequest releases the list they come from.
    if (status == 0) collect(request->cb.ar_result, out);
    why = status == 0 ? (out.empty() ? "no TCP address" : "") : reason(status);
    freeRequest(request);
    return status == 0 && !out.empty();
#endif
}
