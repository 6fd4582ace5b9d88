// SimStation: listening socket, the one master connection, reading and writing.
#include "SimStation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Below this much unsent output the window is refilled; it bounds what one station buffers.
constexpr std::size_t FILL_LIMIT = 64 * 1024;
// With the server's 64 KiB buffer this is at most 1 MiB per event. Anything left over is reported
// again by the level-triggered epoll.
constexpr int READS_PER_EVENT = 16;  // then let other stations have the loop

}  // namespace

// Splits the configured fault into a one-shot or a lasting one and replaces zeros the timers and
// windows cannot work with. The seed differs between stations but is the same in every run.
SimStation::SimStation(uint32_t index, StationConfig config)
    : index_(index), cfg_(std::move(config)), garbageSeed_(0x9E3779B9u ^ (index * 2654435761u)) {
    for (std::size_t i = 0; i < cfg_.points.size(); ++i) {
        // emplace keeps the first entry, so of two points with the same IOA only the first is
        // found by address.
        byIoa_.emplace(cfg_.points[i].ioa, i);
        if (cfg_.points[i].rate != 0.0) hasRates_ = true;
    }
    if (isOneShot(cfg_.fault))
        oneShot_ = cfg_.fault;
    else
        lasting_ = cfg_.fault;
    // A k of 0 would leave no room for a single unacknowledged frame, and a period of 0 would be
    // due again immediately, keeping the loop busy.
    if (cfg_.k == 0) cfg_.k = 1;
    if (cfg_.w == 0) cfg_.w = 1;
    if (cfg_.changePeriodMs == 0) cfg_.changePeriodMs = 1;
    if (cfg_.trickleMs == 0) cfg_.trickleMs = 1;
    rx_.reserve(512);
}

SimStation::~SimStation() {
    if (fd_ >= 0) ::close(fd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

// The stream and TLS settings are prepared before the socket exists, so bad ones fail without
// opening a port. After a later failure the destructor closes the listener.
bool SimStation::open(int epollFd, std::string& error) {
    epollFd_ = epollFd;
    if (!stream_.prepare(cfg_.stream, cfg_.commonAddress, cfg_.stream.ratePerSecond == 0.0, error)) return false;
    if (cfg_.tls.enabled() && !(tlsContext_ = SimTlsContext::create(cfg_.tls, error))) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cfg_.port);
    if (inet_pton(AF_INET, cfg_.bindAddress.c_str(), &addr.sin_addr) != 1) {
        error = "bad listen address '" + cfg_.bindAddress + "'";
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    // Lets a restarted simulator bind its port while old connections are still in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        error = cfg_.bindAddress + ":" + std::to_string(cfg_.port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks the port at bind, so the real number has to be read back.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listenTag(index_);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) {
        error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The newest connection wins. If three are waiting and none is open, the first two are adopted and
// replaced in turn, and connectionsReplaced rises by 2.
void SimStation::onListenReadable(Time now) {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;  // EAGAIN, or an aborted connection: nothing to adopt
        if (fd_ >= 0) {
            ++stats_.connectionsReplaced;
            disconnect(now);
        }
        adopt(fd, now);
    }
    recomputeDeadline();
}

void SimStation::adopt(int fd, Time now) {
    fd_ = fd;
    // One epoll batch can still hold events of the connection just closed. Their tags carry the
    // old generation, so onConnectionEvent drops them.
    ++generation_;
    ++stats_.connections;
    const int one = 1;
    // Sends small frames at once instead of holding them back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (lasting_ == Fault::StopReading) {
        // A small receive buffer fills the master's send path quickly.
        const int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    epollMask_ = 0;
    wantWrite_ = false;
    if (tlsContext_) tls_ = std::make_unique<SimTlsConnection>(*tlsContext_, fd_);
    epoll_event ev{};
    ev.data.u64 = connTag(index_, generation_);
    // Registered with an empty event set first; updateEpoll then sees a mask different from the 0
    // stored above and sets the real one.
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &ev);
    updateEpoll();
    lastChangeAt_ = now;
    if (cfg_.verbose) std::printf("[sim :%u] connection %llu accepted\n", port_, (unsigned long long)stats_.connections);
}

// Does nothing without a connection, so it may be called twice. It leaves deadline_ stale: the
// caller has to run recomputeDeadline afterwards. The lasting fault and the records are kept for
// the next connection.
void SimStation::disconnect(Time now, bool reset) {
    if (fd_ < 0) return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
    // TLS has to finish while the descriptor is still open. A reset skips the shutdown, as the
    // link is meant to break off abruptly.
    if (tls_) {
        if (!reset) tls_->shutdown();
        tls_.reset();
    }
    if (reset) {
        const linger lg{1, 0};  // close with RST
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd_);
    fd_ = -1;
    // A stall still running is closed off here, or its length would be missing from the
    // statistics.
    if (stallSince_ != NEVER) {
        stats_.longestKStall = std::max(stats_.longestKStall, std::chrono::nanoseconds(now - stallSince_));
        stallSince_ = NEVER;
    }
    // Everything of the link starts afresh on the next connection; queued events are lost with it.
    rx_.clear();
    selects_.clear();
    late_.clear();
    out_.clear();
    outOff_ = 0;
    // The send marks and the stream end mark are positions in these totals, so they must all be
    // cleared together.
    queuedTotal_ = writtenTotal_ = 0;
    started_ = false;
    vs_ = vr_ = ackedTo_ = 0;
    unacked_ = 0;
    recvUnacked_ = 0;
    pending_.clear();
    streamActive_ = false;
    streamEndMark_ = 0;
    sendMarks_.clear();
    faultAt_ = NEVER;
    nextChange_ = NEVER;
    epollMask_ = 0;
    if (cfg_.verbose) std::printf("[sim :%u] connection closed%s\n", port_, reset ? " (reset)" : "");
}

void SimStation::updateEpoll() {
    if (fd_ < 0) return;
    uint32_t mask = EPOLLRDHUP;
    // Under StopReading unread data stays in the socket; asking for EPOLLIN would then report it
    // on every turn.
    if (lasting_ != Fault::StopReading) mask |= EPOLLIN;
    // Asked for only while output is held up, because an idle socket is nearly always writable and
    // would wake the loop constantly.
    if (wantWrite_) mask |= EPOLLOUT;
    if (mask == epollMask_) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = connTag(index_, generation_);
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &ev);
    epollMask_ = mask;
}

void SimStation::onConnectionEvent(uint32_t generation, uint32_t events, Time now, std::vector<uint8_t>& scratch) {
    if (fd_ < 0 || generation != generation_) return;  // an event of a connection already closed
    if (tls_ && !tls_->established()) {
        // False means the handshake failed and the connection is gone; true without established()
        // means it waits for more from the master.
        if (!stepTlsHandshake(now) || !tls_->established()) {
            recomputeDeadline();
            return;
        }
        events |= EPOLLIN;  // records may have come with the end of the handshake
    }
    if (events & EPOLLERR) {
        disconnect(now);
    } else if ((events & EPOLLIN) && lasting_ != Fault::StopReading) {
        readSome(now, scratch);  // sees the end of the stream itself
    } else if (events & (EPOLLHUP | EPOLLRDHUP)) {
        disconnect(now);
    }
    // The branches above may have closed the connection, hence the new test of fd_.
    if (fd_ >= 0 && (events & EPOLLOUT)) flush(now);
    recomputeDeadline();
}

void SimStation::readSome(Time now, std::vector<uint8_t>& scratch) {
    // fd_ is tested on each pass because consume() can end the connection.
    for (int i = 0; i < READS_PER_EVENT && fd_ >= 0; ++i) {
        const ssize_t n = recvOctets(scratch.data(), scratch.size());
        if (n > 0) {
            stats_.octetsIn += static_cast<uint64_t>(n);
            rx_.insert(rx_.end(), scratch.data(), scratch.data() + n);
            consume(now);
            // On a plain socket a short read means the queue was empty, which saves a call that
            // would only return EAGAIN.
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
    // One flush after all reads sends whatever they queued together.
    if (fd_ >= 0) flush(now);
}

// out_ holds the output and outOff_ marks its first unwritten octet. Once everything is written
// the buffer starts over at 0, while queuedTotal_ keeps counting over the whole connection so that
// marks stay valid.
void SimStation::queueOctets(const uint8_t* p, std::size_t n) {
    if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
    }
    out_.insert(out_.end(), p, p + n);
    queuedTotal_ += n;
}

// Tops the output up from the window, then writes until the output is empty, the socket is full or
// pacing says wait. Under Silence octets stay queued and nothing is written.
void SimStation::flush(Time now) {
    if (fd_ < 0 || lasting_ == Fault::Silence) return;
    if (tls_ && !tls_->established()) return;  // nothing before the handshake is done
    fillWindow(now);
    bool blocked = false;
    while (outOff_ < out_.size()) {
        std::size_t n = out_.size() - outOff_;
        if (paced()) {
            // Leaves blocked false, so EPOLLOUT is not requested; the deadline at nextPaceAt_
            // brings the station back here.
            if (now < nextPaceAt_) break;
            // Trickle writes one octet per trickleMs: at 100 ms a 6-octet frame takes 500 ms from
            // first to last octet. Other paced output goes in pieces of up to 5 octets, 1 ms
            // apart.
            n = std::min<std::size_t>(n, lasting_ == Fault::Trickle ? 1 : 5);
        }
        const ssize_t r = sendOctets(out_.data() + outOff_, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked = true;
                break;
            }
            disconnect(now);
            return;
        }
        outOff_ += static_cast<std::size_t>(r);
        writtenTotal_ += static_cast<uint64_t>(r);
        stats_.octetsOut += static_cast<uint64_t>(r);
        noteWritten();
        if (paced()) {
            nextPaceAt_ = now + std::chrono::milliseconds(lasting_ == Fault::Trickle ? cfg_.trickleMs : 1);
            break;
        }
        // Waiting until less than 16 KiB is left means the erase moves few octets, and the refill
        // comes before the output runs dry.
        if (out_.size() - outOff_ < FILL_LIMIT / 4) {
            // Keep the socket busy: drop what is written, then top the output up from the window.
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outOff_));
            outOff_ = 0;
            fillWindow(now);
        }
    }
    if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
    }
    wantWrite_ = blocked;
    updateEpoll();
}

// Each mark pairs a position in the connection's output with an index into sendTimes_. A mark at
// 300 is not reached after 200 octets but is after 350. Only the front is tested, so marks must be
// queued in rising order. The time is when the socket took the octets, not when they arrived.
void SimStation::noteWritten() {
    if (!sendMarks_.empty()) {
        const Time at = Clock::now();
        while (!sendMarks_.empty() && sendMarks_.front().first <= writtenTotal_) {
            if (sendMarks_.front().second < sendTimes_.size()) sendTimes_[sendMarks_.front().second] = at;
            sendMarks_.pop_front();
        }
    }
    if (streamEndMark_ != 0 && writtenTotal_ >= streamEndMark_) {
        stats_.streamDone = true;
        stats_.streamDoneAt = Clock::now();
        streamEndMark_ = 0;
    }
}

// Takes the earliest of the pending timers. Whatever changes one of them has to end with this
// call, since the loop sleeps by deadline_ alone. Without a connection nothing is due.
void SimStation::recomputeDeadline() {
    Time d = NEVER;
    if (fd_ >= 0) {
        if (recvUnacked_ > 0) d = std::min(d, firstRecvUnackedAt_ + std::chrono::milliseconds(cfg_.t2Ms));
        if (unacked_ > 0 && cfg_.t1Ms > 0) d = std::min(d, t1Ref_ + std::chrono::milliseconds(cfg_.t1Ms));
        d = std::min(d, faultAt_);
        d = std::min(d, nextChange_);
        // Looks at the front entry only, which counts on late_ being in order of due time.
        if (!late_.empty()) d = std::min(d, late_.front().due);
        // Without waiting output nextPaceAt_ may lie in the past, and counting it would make the
        // loop spin.
        if (paced() && outOff_ < out_.size()) d = std::min(d, nextPaceAt_);
        // With the window closed an overdue frame could not go out and would give a zero timeout
        // each turn; the master's acknowledgement restarts the stream instead.
        if (streamActive_ && cfg_.stream.ratePerSecond > 0.0 && streamNext_ < stream_.frameCount() && windowOpen())
            d = std::min(d, streamFrameDueAt());
    }
    deadline_ = d;
}

// deadline_ does not say which timer is due, so each is tested. fd_ is checked every time because
// an earlier step may have disconnected.
void SimStation::onTimer(Time now) {
    if (fd_ >= 0 && recvUnacked_ > 0 && now >= firstRecvUnackedAt_ + std::chrono::milliseconds(cfg_.t2Ms)) sendS();
    // Sent frames have gone unacknowledged for t1, so the link is given up. A t1Ms of 0 switches
    // this off.
    if (fd_ >= 0 && unacked_ > 0 && cfg_.t1Ms > 0 && now >= t1Ref_ + std::chrono::milliseconds(cfg_.t1Ms)) {
        ++stats_.t1Expiries;
        disconnect(now);
    }
    if (fd_ >= 0 && now >= faultAt_) {
        // Cleared before the fault runs, so that it does not fire again on the next turn.
        faultAt_ = NEVER;
        runOneShotFault(oneShot_, now);
    }
    if (fd_ >= 0 && now >= nextChange_) applyChanges(now);
    if (fd_ >= 0 && !late_.empty()) sendLateReplies(now);
    // Also moves on paced output and rate-limited stream frames, whose deadlines have no step of
    // their own here.
    if (fd_ >= 0) flush(now);
    recomputeDeadline();
}

void SimStation::record(const uint8_t* p, std::size_t n, Time now) {
    // Keeps the oldest records; once the limit is reached, later ones are only counted.
    if (records_.size() >= cfg_.recordLimit) {
        ++stats_.recordsDropped;
        return;
    }
    records_.push_back(ReceivedApdu{now, std::vector<uint8_t>(p, p + n)});
}

void SimStation::print(const char* direction, const uint8_t* p, std::size_t n) const {
    static const char digits[] = "0123456789ABCDEF";
    // Room for a prefix of up to 31 characters, three characters for each of 260 octets and the
    // newline. snprintf returns the untruncated length, so direction must be at most 18 characters
    // with a five-digit port. Longer data is cut at 260 octets.
    char line[32 + 3 * 260];
    int at = std::snprintf(line, 32, "[sim :%u] %s", port_, direction);
    for (std::size_t i = 0; i < n && i < 260; ++i) {
        line[at++] = ' ';
        line[at++] = digits[p[i] >> 4];
        line[at++] = digits[p[i] & 0xF];
    }
    line[at++] = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(at), stdout);
}

// The octets go behind output already queued, so they do not split a partly written frame. Without
// a connection they are dropped.
void SimStation::sendRaw(const std::vector<uint8_t>& octets, Time now) {
    if (fd_ < 0) return;
    if (cfg_.verbose) print("TX raw", octets.data(), octets.size());
    queueOctets(octets.data(), octets.size());
    flush(now);
    recomputeDeadline();
}

void SimStation::dropConnection(bool reset, Time now) {
    disconnect(now, reset);
    recomputeDeadline();
}

StationStats SimStation::stats(Time now) const {
    StationStats s = stats_;
    // Counts a stall still in progress without ending it: with 2 s stored and a stall that began 3
    // s ago, the result is 3 s.
    if (stallSince_ != NEVER) s.longestKStall = std::max(s.longestKStall, std::chrono::nanoseconds(now - stallSince_));
    s.connected = fd_ >= 0;
    s.started = started_;
    return s;
}

// Both paths must report alike, since readSome relies on 0 for the end of the stream and on errno
// after a negative result.
ssize_t SimStation::recvOctets(uint8_t* p, std::size_t n) {
    return tls_ ? tls_->recv(p, n) : ::recv(fd_, p, n, 0);
}

ssize_t SimStation::sendOctets(const uint8_t* p, std::size_t n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that flush() handles,
    // instead of a SIGPIPE that would end the process.
    return tls_ ? tls_->send(p, n) : ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool SimStation::stepTlsHandshake(Time now) {
    const int r = tls_->handshake();
    if (r < 0) {
        ++stats_.tlsFailures;
        // The error text is read before disconnect, which destroys tls_.
        if (cfg_.verbose) std::printf("[sim :%u] TLS handshake failed: %s\n", port_, tls_->error().c_str());
        disconnect(now);
        return false;
    }
    if (r > 0) {
        ++stats_.tlsHandshakes;
        if (cfg_.verbose) std::printf("[sim :%u] TLS established\n", port_);
    }
    // A handshake can be held up on writing as well as reading, so the epoll mask follows what TLS
    // asks for.
    wantWrite_ = tls_->wantWrite();
    updateEpoll();
    return true;
}
