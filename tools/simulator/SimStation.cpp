// SimStation: listening sockets, the master connections, reading and writing.
#include "SimStation.h"

#include "Apci.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Below this much unsent output the window is refilled; it bounds what one station buffers.
constexpr std::size_t FILL_LIMIT = 64 * 1024;
constexpr int READS_PER_EVENT = 16;  // then let other stations have the loop

}  // namespace

// The points are indexed by IOA here, before any socket exists. The garbage seed mixes in the
// index, so stations with different indexes start from different seeds.
SimStation::SimStation(uint32_t index, StationConfig config)
    : index_(index), cfg_(std::move(config)), garbageSeed_(0x9E3779B9u ^ (index * 2654435761u)) {
    lateCommandsLeft_ = cfg_.commands.lateCommands;
    for (std::size_t i = 0; i < cfg_.points.size(); ++i) {
        // emplace keeps the first entry, so of two points with the same IOA only the earlier one
        // is found through byIoa_.
        byIoa_.emplace(cfg_.points[i].ioa, i);
        if (cfg_.points[i].rate != 0.0) hasRates_ = true;
    }
    // The configured fault lands in exactly one of the two fields: lasting_ is consulted on each
    // read and write, while oneShot_ waits for a link's faultAt.
    if (isOneShot(cfg_.fault))
        oneShot_ = cfg_.fault;
    else
        lasting_ = cfg_.fault;
    // With k at zero the test unacked < k could never hold, and a stream that honours k would
    // never get a deadline.
    if (cfg_.k == 0) cfg_.k = 1;
    if (cfg_.w == 0) cfg_.w = 1;
    if (cfg_.changePeriodMs == 0) cfg_.changePeriodMs = 1;
    if (cfg_.trickleMs == 0) cfg_.trickleMs = 1;
}

// Sockets left by a failed open() are closed here too. The epoll descriptor is only borrowed and
// stays open.
SimStation::~SimStation() {
    for (auto& l : links_)
        if (l->fd >= 0) ::close(l->fd);
    for (Listener& l : listeners_)
        if (l.fd >= 0) ::close(l.fd);
}

// Everything that can fail without a socket comes first, so a bad stream or TLS setup claims no
// port. A failure on a later path leaves the earlier ones listening until the destructor runs.
bool SimStation::open(int epollFd, std::string& error) {
    epollFd_ = epollFd;
    if (!stream_.prepare(cfg_.stream, cfg_.commonAddress, cfg_.stream.ratePerSecond == 0.0, error)) return false;
    if (cfg_.tls.enabled() && !(tlsContext_ = SimTlsContext::create(cfg_.tls, error))) return false;
    group_ = cfg_.group || !cfg_.redundant.empty();
    // Path 0 is the main address and redundant entry i becomes path i + 1, so two redundant
    // addresses give paths 0, 1 and 2. These numbers go into the epoll tags and index listeners_
    // everywhere.
    listeners_.resize(1 + cfg_.redundant.size());
    listeners_[0].address = cfg_.bindAddress;
    listeners_[0].wantedPort = cfg_.port;
    for (std::size_t i = 0; i < cfg_.redundant.size(); ++i) {
        listeners_[i + 1].address = cfg_.redundant[i].bindAddress;
        listeners_[i + 1].wantedPort = cfg_.redundant[i].port;
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (!listenOn(listeners_[i], static_cast<uint32_t>(i), error)) return false;
    port_ = listeners_[0].port;
    return true;
}

// Leaves l.fd set when a step after socket() fails; the destructor closes it.
bool SimStation::listenOn(Listener& l, uint32_t path, std::string& error) {
    // An IPv4 or IPv6 literal, or a name (its first address).
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(l.wantedPort);
    if (getaddrinfo(l.address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "bad listen address '" + l.address + "'";
        return false;
    }
    // The address is copied out so that the resolver's list can be freed before the error returns
    // below. The same storage later receives the bound address.
    sockaddr_storage addr{};
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    const socklen_t addrLength = found->ai_addrlen;
    freeaddrinfo(found);
    l.fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 wildcard listener from claiming the IPv4 side as well, so an IPv4 path can use
    // the same port number.
    if (addr.ss_family == AF_INET6) setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0 || ::listen(l.fd, 16) != 0) {
        error = l.address + ":" + std::to_string(l.wantedPort) + ": " + std::strerror(errno);
        return false;
    }
    // With wanted port 0 the kernel picks the port at bind time, so the real number has to be read
    // back.
    socklen_t len = sizeof addr;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    l.stats.port = l.port;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The low bit tells listeners from connections. Index 3 with path 1 gives (1 << 32) | 6, while
    // connection 1 of the same station gives (1 << 32) | 7.
    ev.data.u64 = listenTag(index_, path);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, l.fd, &ev) != 0) {
        error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Takes in every waiting connection until accept4 fails. The listening socket is non-blocking, so
// the last call returns instead of stalling the other stations.
void SimStation::onListenReadable(uint32_t path, Time now) {
    if (path >= listeners_.size()) return;
    Listener& listener = listeners_[path];
    for (;;) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;  // EAGAIN, or an aborted connection: nothing to adopt
        ++listener.stats.connections;
        // A cut path keeps listening: the master's connect succeeds and is then closed at once.
        // Such a connection counts in the path's statistics but not in the station's, which
        // adopt() updates.
        if (listener.stats.cut == PathCut::Close || listener.stats.cut == PathCut::Reset) {
            if (listener.stats.cut == PathCut::Reset) {
                // Linger on with a time of zero makes close() send RST instead of FIN.
                const linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            ::close(fd);
            continue;
        }
        // Older connections on all paths go before the new one is adopted, so adopt() sees it as
        // the first open one. disconnect() does not erase from links_, which keeps this iteration
        // valid.
        if (cfg_.oneMaster) {
            for (auto& l : links_) {
                if (l->fd < 0) continue;
                ++stats_.connectionsReplaced;
                c_ = l.get();
                disconnect(now);
            }
        }
        adopt(fd, path, now);
    }
    c_ = nullptr;
    reap();
    recomputeDeadline();
}

// Makes fd a link and leaves c_ pointing at it. Whether another connection is open must be worked
// out before the new link joins links_, or the answer would always be no.
void SimStation::adopt(int fd, std::size_t path, Time now) {
    bool first = true;
    for (auto& l : links_) first = first && l->fd < 0;
    links_.push_back(std::make_unique<SimLink>());
    c_ = links_.back().get();
    c_->fd = fd;
    c_->lastRxAt = now;
    c_->id = ++nextId_;
    c_->path = path;
    c_->silent = listeners_[path].stats.cut == PathCut::Silence;
    ++listeners_[path].stats.connectionsOpen;
    ++stats_.connections;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (lasting_ == Fault::StopReading) {
        // A small receive buffer fills the master's send path quickly.
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    c_->rx.reserve(512);
    if (tlsContext_) c_->tls = std::make_unique<SimTlsConnection>(*tlsContext_, fd);
    epoll_event ev{};
    ev.data.u64 = connTag(index_, c_->id);
    // Added with an empty event mask; updateEpoll() then sets the real one through EPOLL_CTL_MOD,
    // which needs the descriptor to be registered already.
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    updateEpoll();
    if (first) lastChangeAt_ = now;
    // What was queued while no connection was open goes to the first one (a group hands its
    // buffer to the connection that starts data transfer instead).
    if (!group_ && first) c_->pending.swap(waiting_);
    if (cfg_.verbose)
        std::printf("[sim :%u] connection %llu accepted\n", shownPort(), (unsigned long long)stats_.connections);
}

// Closes the socket of c_ but keeps the link object, so callers can still test c_->fd afterwards.
// A second call on the same link does nothing.
void SimStation::disconnect(Time now, bool reset) {
    if (c_->fd < 0) return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c_->fd, nullptr);
    // The TLS session uses the descriptor, so it is ended and destroyed before the close. A reset
    // skips the orderly shutdown.
    if (c_->tls) {
        if (!reset) c_->tls->shutdown();
        c_->tls.reset();
    }
    if (reset) {
        const linger lg{1, 0};  // close with RST
        setsockopt(c_->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(c_->fd);
    c_->fd = -1;
    --listeners_[c_->path].stats.connectionsOpen;
    // A stall still running ends here and must be counted: one that began at 100 ms on a link
    // closed at 350 ms counts as 250 ms.
    if (c_->stallSince != NEVER) {
        stats_.longestKStall = std::max(stats_.longestKStall, std::chrono::nanoseconds(now - c_->stallSince));
        c_->stallSince = NEVER;
    }
    // A group keeps the events this connection did not deliver for the next one in data
    // transfer; otherwise everything of the link is lost with it.
    if (group_ && c_->started) releaseEvents(*c_, waiting_);
    // Cleared only by the link that was started, because another connection on the same path may
    // be the one in data transfer. releaseEvents above depends on c_->started still being set.
    if (c_->started) listeners_[c_->path].stats.started = false;
    c_->started = false;
    c_->streamActive = false;
    c_->faultAt = NEVER;
    c_->epollMask = 0;
    bool anyOpen = false;
    for (auto& l : links_) anyOpen = anyOpen || l->fd >= 0;
    // Without an open connection there is nobody to send changes to, so the schedule stops waking
    // the loop.
    if (!anyOpen) nextChange_ = NEVER;
    reapDue_ = true;
    if (cfg_.verbose) std::printf("[sim :%u] connection closed%s\n", shownPort(), reset ? " (reset)" : "");
}

// Destroys the closed links. Call it only when no procedure or loop still holds a link; c_ is
// cleared first because erasing would leave it dangling.
void SimStation::reap() {
    if (!reapDue_) return;
    reapDue_ = false;
    if (c_ && c_->fd < 0) c_ = nullptr;
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& l) { return l->fd < 0; }), links_.end());
}

// Events carry an id rather than a pointer, so one that arrives after its link was reaped simply
// finds nothing.
SimLink* SimStation::findLink(uint32_t id) const {
    for (const auto& l : links_)
        if (l->id == id) return l.get();
    return nullptr;
}

// Brings the epoll mask in line with the link's state and skips the system call when nothing
// changed. Under StopReading EPOLLIN is left out, otherwise the unread octets would wake the loop
// without pause.
void SimStation::updateEpoll() {
    if (c_->fd < 0) return;
    uint32_t mask = EPOLLRDHUP;
    if (lasting_ != Fault::StopReading) mask |= EPOLLIN;
    if (c_->wantWrite) mask |= EPOLLOUT;
    if (mask == c_->epollMask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = connTag(index_, c_->id);
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, c_->fd, &ev);
    c_->epollMask = mask;
}

void SimStation::onConnectionEvent(uint32_t id, uint32_t events, Time now, std::vector<uint8_t>& scratch) {
    c_ = findLink(id);
    if (!c_ || c_->fd < 0) return;  // an event of a connection already closed
    // Until the handshake is complete, events only drive the handshake. Clearing them keeps the
    // code below from reading or writing application data, or from touching a link the failed
    // handshake closed.
    if (c_->tls && !c_->tls->established()) {
        if (!stepTlsHandshake(now) || !c_->tls->established()) events = 0;
        else events |= EPOLLIN;  // records may have come with the end of the handshake
    }
    // Reading comes before the hang-up test, so octets the master sent just before closing are
    // still handled; recv then returns 0 and readSome() disconnects.
    if (events & EPOLLERR) {
        disconnect(now);
    } else if ((events & EPOLLIN) && lasting_ != Fault::StopReading) {
        readSome(now, scratch);  // sees the end of the stream itself
    } else if (events & (EPOLLHUP | EPOLLRDHUP)) {
        disconnect(now);
    }
    if (c_->fd >= 0 && (events & EPOLLOUT)) flush(now);
    // A command answered here may have changed a point the other connections are sent.
    if (links_.size() > 1) flushAll(now);
    c_ = nullptr;
    reap();
    recomputeDeadline();
}

// Reads at most READS_PER_EVENT times and parses after each read. Replies are flushed once at the
// end, so those to several frames can share a write. consume() may close the link, hence the
// repeated check of fd.
void SimStation::readSome(Time now, std::vector<uint8_t>& scratch) {
    for (int i = 0; i < READS_PER_EVENT && c_->fd >= 0; ++i) {
        const ssize_t n = recvOctets(scratch.data(), scratch.size());
        if (n > 0) {
            stats_.octetsIn += static_cast<uint64_t>(n);
            c_->rx.insert(c_->rx.end(), scratch.data(), scratch.data() + n);
            consume(now);
            // A read that does not fill scratch is taken as the end of the waiting data, which
            // saves a call that would only return EAGAIN.
            if (static_cast<std::size_t>(n) < scratch.size()) break;
        } else if (n == 0) {
            disconnect(now);
            return;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) disconnect(now);
            break;
        }
    }
    if (c_->fd >= 0) flush(now);
}

// Octets before outOff are already sent; once all are, the buffer starts afresh. queuedTotal never
// goes back, so it can serve as a stream position to compare with writtenTotal.
void SimStation::queueOctets(const uint8_t* p, std::size_t n) {
    if (c_->outOff == c_->out.size()) {
        c_->out.clear();
        c_->outOff = 0;
    }
    c_->out.insert(c_->out.end(), p, p + n);
    c_->queuedTotal += n;
}

// Tops up the output from the window and writes until the buffer is empty, the socket is full or
// pacing calls a halt. It may close the link, so callers must check fd before further use. On a
// mute link, queued octets stay where they are.
void SimStation::flush(Time now) {
    if (c_->fd < 0 || mute()) return;
    if (c_->tls && !c_->tls->established()) return;  // nothing before the handshake is done
    fillWindow(now);
    bool blocked = false;
    while (c_->outOff < c_->out.size()) {
        std::size_t n = c_->out.size() - c_->outOff;
        // Trickle sends one octet per trickleMs, SplitApdu up to five per millisecond: six waiting
        // octets leave as five, then one. Stopping here does not ask for EPOLLOUT; linkDeadline()
        // brings the link back at nextPaceAt.
        if (paced()) {
            if (now < c_->nextPaceAt) break;
            n = std::min<std::size_t>(n, lasting_ == Fault::Trickle ? 1 : 5);
        }
        const ssize_t r = sendOctets(c_->out.data() + c_->outOff, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked = true;
                break;
            }
            disconnect(now);
            return;
        }
        c_->outOff += static_cast<std::size_t>(r);
        c_->writtenTotal += static_cast<uint64_t>(r);
        stats_.octetsOut += static_cast<uint64_t>(r);
        noteWritten();
        if (paced()) {
            c_->nextPaceAt = now + std::chrono::milliseconds(lasting_ == Fault::Trickle ? cfg_.trickleMs : 1);
            break;
        }
        // The threshold is 64 KiB / 4 = 16 KiB, so the erase never has to move more than that.
        if (c_->out.size() - c_->outOff < FILL_LIMIT / 4) {
            // Keep the socket busy: drop what is written, then top the output up from the window.
            c_->out.erase(c_->out.begin(), c_->out.begin() + static_cast<std::ptrdiff_t>(c_->outOff));
            c_->outOff = 0;
            fillWindow(now);
        }
    }
    if (c_->outOff == c_->out.size()) {
        c_->out.clear();
        c_->outOff = 0;
    }
    // EPOLLOUT is wanted only after the socket refused data. Left on for a writable socket, it
    // would fire on every turn of the loop.
    c_->wantWrite = blocked;
    updateEpoll();
}

// Each mark pairs the stream position where a frame ends with its slot in sendTimes_. A frame
// ending at position 300 is not stamped at 299 written octets but is at 300. Marks must be in
// ascending order, as only the front is examined.
void SimStation::noteWritten() {
    if (!c_->sendMarks.empty()) {
        const Time at = Clock::now();
        while (!c_->sendMarks.empty() && c_->sendMarks.front().first <= c_->writtenTotal) {
            if (c_->sendMarks.front().second < sendTimes_.size()) sendTimes_[c_->sendMarks.front().second] = at;
            c_->sendMarks.pop_front();
        }
    }
    // Zero means that no end is being awaited; resetting the mark keeps streamDoneAt from being
    // overwritten by later writes.
    if (c_->streamEndMark != 0 && c_->writtenTotal >= c_->streamEndMark) {
        stats_.streamDone = true;
        stats_.streamDoneAt = Clock::now();
        c_->streamEndMark = 0;
    }
}

// Gives the earliest moment at which linkTimer() has something to do, or NEVER. The conditions
// must match those in linkTimer() and flush(): a deadline nobody acts on would stay in the past
// and keep the loop spinning, and a missing one would leave work undone.
SimStation::Time SimStation::linkDeadline(const SimLink& l) const {
    Time d = NEVER;
    if (l.fd < 0) return d;
    if (l.recvUnacked > 0) d = std::min(d, l.firstRecvUnackedAt + std::chrono::milliseconds(cfg_.t2Ms));
    if (cfg_.t3Ms > 0 && !l.silent) d = std::min(d, l.lastRxAt + std::chrono::milliseconds(cfg_.t3Ms));
    // A silenced path is a dead wire: the master's acknowledgements never come, nor does our t1.
    if (l.unacked > 0 && cfg_.t1Ms > 0 && !l.silent) d = std::min(d, l.t1Ref + std::chrono::milliseconds(cfg_.t1Ms));
    d = std::min(d, l.faultAt);
    if (!l.late.empty()) d = std::min(d, l.late.front().due);
    if (paced() && l.outOff < l.out.size()) d = std::min(d, l.nextPaceAt);
    // A stream without a rate needs no timer, as flush() refills it. With the window full, the
    // next step is the master's acknowledgement, so an overdue frame must not set a deadline.
    if (l.streamActive && cfg_.stream.ratePerSecond > 0.0 && l.streamNext < stream_.frameCount() &&
        (!cfg_.stream.honourK || l.unacked < cfg_.k))
        d = std::min(d, streamFrameDueAt(l));
    return d;
}

// Must run last in every entry point that changes a link, since the event loop sleeps by deadline_
// and onTimer() picks links by their stored deadline.
void SimStation::recomputeDeadline() {
    Time d = nextChange_;
    for (auto& l : links_) {
        l->deadline = linkDeadline(*l);
        d = std::min(d, l->deadline);
    }
    deadline_ = d;
}

// Links closed on the way stay in links_ until reap(), so the index remains valid throughout the
// loop.
void SimStation::onTimer(Time now) {
    for (std::size_t i = 0; i < links_.size(); ++i) {
        if (links_[i]->deadline > now) continue;
        c_ = links_[i].get();
        linkTimer(now);
    }
    if (now >= nextChange_) applyChanges(now);
    c_ = nullptr;
    reap();
    recomputeDeadline();
}

// Any step may close the link, so each one checks fd again. The flush at the end writes what the
// earlier steps queued and also moves paced output and rated streams along.
void SimStation::linkTimer(Time now) {
    if (c_->fd >= 0 && c_->recvUnacked > 0 && now >= c_->firstRecvUnackedAt + std::chrono::milliseconds(cfg_.t2Ms))
        sendS();
    if (c_->fd >= 0 && c_->unacked > 0 && cfg_.t1Ms > 0 && !c_->silent &&
        now >= c_->t1Ref + std::chrono::milliseconds(cfg_.t1Ms)) {
        ++stats_.t1Expiries;
        disconnect(now);
    }
    if (c_->fd >= 0 && cfg_.t3Ms > 0 && !c_->silent && now >= c_->lastRxAt + std::chrono::milliseconds(cfg_.t3Ms)) {
        // Idle for t3: a test frame, and t3 again from now.
        c_->lastRxAt = now;
        sendU(Apci::TESTFR_ACT);
    }
    if (c_->fd >= 0 && now >= c_->faultAt) {
        // Cleared before the fault runs, so one set time triggers it once.
        c_->faultAt = NEVER;
        runOneShotFault(oneShot_, now);
    }
    if (c_->fd >= 0 && !c_->late.empty()) sendLateReplies(now);
    if (c_->fd >= 0) flush(now);
}

// When the limit is reached the oldest records are kept and new ones are only counted; a limit of
// 0 records nothing.
void SimStation::record(const uint8_t* p, std::size_t n, Time now) {
    if (records_.size() >= cfg_.recordLimit) {
        ++stats_.recordsDropped;
        return;
    }
    records_.push_back(ReceivedApdu{now, std::vector<uint8_t>(p, p + n)});
}

// Each octet takes three characters, so 0x68 becomes " 68"; beyond 260 octets the dump is cut. The
// prefix needs up to 13 characters of its 31, so direction must not exceed 18.
void SimStation::print(const char* direction, const uint8_t* p, std::size_t n) const {
    static const char digits[] = "0123456789ABCDEF";
    char line[32 + 3 * 260];
    int at = std::snprintf(line, 32, "[sim :%u] %s", shownPort(), direction);
    for (std::size_t i = 0; i < n && i < 260; ++i) {
        line[at++] = ' ';
        line[at++] = digits[p[i] >> 4];
        line[at++] = digits[p[i] & 0xF];
    }
    line[at++] = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(at), stdout);
}

// The octets join the end of each link's output, behind what is already queued, so they never
// split a frame waiting there. On a mute link they wait in the buffer.
void SimStation::sendRaw(const std::vector<uint8_t>& octets, Time now) {
    for (auto& l : links_) {
        c_ = l.get();
        if (c_->fd < 0) continue;
        if (cfg_.verbose) print("TX raw", octets.data(), octets.size());
        queueOctets(octets.data(), octets.size());
        flush(now);
    }
    c_ = nullptr;
    reap();
    recomputeDeadline();
}

void SimStation::dropConnection(bool reset, Time now) {
    for (auto& l : links_) {
        c_ = l.get();
        disconnect(now, reset);
    }
    c_ = nullptr;
    reap();
    recomputeDeadline();
}

// Works on a copy, so a stall still in progress counts up to now without being ended or stored.
StationStats SimStation::stats(Time now) const {
    StationStats s = stats_;
    for (const auto& l : links_) {
        if (l->fd < 0) continue;
        if (l->stallSince != NEVER)
            s.longestKStall = std::max(s.longestKStall, std::chrono::nanoseconds(now - l->stallSince));
        ++s.connectionsOpen;
        if (l->started) ++s.startedNow;
    }
    s.connected = s.connectionsOpen > 0;
    s.started = s.startedNow > 0;
    return s;
}

PathStats SimStation::pathStats(std::size_t path) const {
    return path < listeners_.size() ? listeners_[path].stats : PathStats{};
}

// Callers treat 0 as end of stream and look at errno after a negative result, so the TLS session
// has to report in the same way as recv().
ssize_t SimStation::recvOctets(uint8_t* p, std::size_t n) {
    return c_->tls ? c_->tls->recv(p, n) : ::recv(c_->fd, p, n, 0);
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would by default
// end the whole process.
ssize_t SimStation::sendOctets(const uint8_t* p, std::size_t n) {
    return c_->tls ? c_->tls->send(p, n) : ::send(c_->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A negative result is a failure and closes the link, a positive one means the handshake has just
// finished, and zero means it needs more events.
bool SimStation::stepTlsHandshake(Time now) {
    const int r = c_->tls->handshake();
    if (r < 0) {
        ++stats_.tlsFailures;
        if (cfg_.verbose) std::printf("[sim :%u] TLS handshake failed: %s\n", shownPort(), c_->tls->error().c_str());
        disconnect(now);
        return false;
    }
    if (r > 0) {
        ++stats_.tlsHandshakes;
        if (cfg_.verbose) std::printf("[sim :%u] TLS established\n", shownPort());
    }
    // A handshake can be held up by a full socket as well as by missing input, so EPOLLOUT follows
    // what the session asks for.
    c_->wantWrite = c_->tls->wantWrite();
    updateEpoll();
    return true;
}
