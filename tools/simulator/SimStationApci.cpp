// SimStation: APDU framing, sequence numbers, acknowledgement and the send window.
#include "SimStation.h"

#include "Apci.h"

#include <algorithm>
#include <cmath>

// Handles the complete frames at the front of rx and leaves an incomplete one for the next call.
// pos steps over finished frames, and their octets are erased once after the loop, so the pointers
// given to the handlers stay valid from frame to frame.
void SimStation::consume(Time now) {
    std::size_t pos = 0;
    // fd is tested first because handling the previous frame may have closed the connection, and
    // rx may then no longer be read. Two octets are needed to see the start and length octets.
    while (c_->fd >= 0 && c_->rx.size() - pos >= 2) {
        const uint8_t* p = c_->rx.data() + pos;
        if (p[0] != Apci::START || p[1] < Apci::MIN_LENGTH || p[1] > Apci::MAX_LENGTH) {
            protocolError(p, c_->rx.size() - pos, now);  // closes: c_->rx is gone
            return;
        }
        // The length octet counts neither the start octet nor itself: a length of 4 means a frame
        // of 6 octets.
        const std::size_t n = std::size_t(p[1]) + 2;
        if (c_->rx.size() - pos < n) break;
        handleApdu(p, n, now);
        pos += n;
    }
    if (c_->fd >= 0 && pos > 0) c_->rx.erase(c_->rx.begin(), c_->rx.begin() + static_cast<std::ptrdiff_t>(pos));
}

void SimStation::protocolError(const uint8_t* p, std::size_t n, Time now) {
    record(p, n, now);
    if (cfg_.verbose) print("RX bad", p, n);
    closeOnError(now);
}

void SimStation::closeOnError(Time now) {
    // What was answered before the bad octets still goes out; then the connection ends.
    ++stats_.protocolErrors;
    flush(now);
    disconnect(now);
}

void SimStation::handleApdu(const uint8_t* p, std::size_t n, Time now) {
    record(p, n, now);
    c_->lastRxAt = now;
    if (cfg_.verbose) print("RX", p, n);
    // A muted station still records the frame and its arrival time, but reads no sequence numbers
    // and answers nothing. Time{} stands for "none yet", so only the first unanswered frame on the
    // path sets the time.
    if (mute()) {
        PathStats& path = listeners_[c_->path].stats;
        if (c_->silent && path.firstUnansweredAt == Time{}) path.firstUnansweredAt = now;
        return;
    }
    const Apci::Format format = Apci::format(p[2]);
    if (format != Apci::Format::I && n != Apci::HEADER_SIZE) return closeOnError(now);  // S, U carry no ASDU
    switch (format) {
        case Apci::Format::I: {
            ++stats_.iFramesIn;
            const uint16_t ns = Apci::seq(p + 2);
            if (ns != c_->vr) ++stats_.sequenceErrors;  // counted, then followed, so one slip counts once
            // If 5 was expected and 8 arrives, one error is counted and vr becomes 9, so a
            // following frame numbered 9 is in order again.
            c_->vr = static_cast<uint16_t>((ns + 1) % Apci::SEQ_MODULO);
            acknowledge(Apci::seq(p + 4), now);
            if (c_->recvUnacked++ == 0) c_->firstRecvUnackedAt = now;
            handleAsdu(p + 6, n - 6, now);
            // handleAsdu only queues its replies, so the count still includes this frame. With w =
            // 8 the eighth unacknowledged frame brings the S frame.
            if (c_->fd >= 0 && c_->recvUnacked >= cfg_.w) sendS();
            break;
        }
        case Apci::Format::S:
            ++stats_.sFramesIn;
            acknowledge(Apci::seq(p + 4), now);
            break;
        case Apci::Format::U:
            ++stats_.uFramesIn;
            handleUFrame(p[2], now);
            break;
    }
}

void SimStation::handleUFrame(uint8_t function, Time now) {
    switch (function) {
        case Apci::STARTDT_ACT: {
            sendU(Apci::STARTDT_CON);
            PathStats& path = listeners_[c_->path].stats;
            ++path.startDts;
            path.lastStartDtAt = now;
            if (!c_->started) {
                if (group_) takeDataTransfer(now);
                c_->started = true;
                path.started = true;
                // Counted after this link is marked, so the maximum includes it; each open and
                // started link adds 1.
                uint32_t startedNow = 0;
                for (auto& l : links_) startedNow += l->fd >= 0 && l->started;
                stats_.mostStartedAtOnce = std::max(stats_.mostStartedAtOnce, startedNow);
                onStartDt(now);
            }
            break;
        }
        case Apci::STOPDT_ACT:
            // Acknowledge what arrived, then stop sending data.
            if (c_->recvUnacked > 0) sendS();
            sendU(Apci::STOPDT_CON);
            // Must run while started is still true, since the test reads it; a repeated STOPDT
            // therefore releases nothing again.
            if (group_ && c_->started) releaseEvents(*c_, waiting_);
            if (c_->started) listeners_[c_->path].stats.started = false;
            c_->started = false;
            break;
        case Apci::TESTFR_ACT:
            sendU(Apci::TESTFR_CON);
            break;
        case Apci::STARTDT_CON:
        case Apci::STOPDT_CON:
        case Apci::TESTFR_CON:
            break;  // confirmations of acts this side never sends: ignored
        default:  // no known function: the peer does not speak this protocol
            closeOnError(now);
            break;
    }
}

// N(R) names the next frame the peer expects, so it confirms all frames before it. With modulo
// 32768, ackedTo = 32766 and nr = 2 give an advance of 4. A number that steps back by one gives
// 32767, which exceeds a normal window and is counted as a bad acknowledgement.
void SimStation::acknowledge(uint16_t nr, Time now) {
    // With more than 32767 frames in flight (window ignored) N(R) is ambiguous; the smallest reading counts.
    const uint64_t advance = static_cast<uint16_t>((nr - c_->ackedTo + Apci::SEQ_MODULO) % Apci::SEQ_MODULO);
    if (advance > c_->unacked) {  // acknowledges frames never sent
        ++stats_.badAcks;
        return;
    }
    if (advance == 0) return;
    if (group_)
        for (uint64_t i = 0; i < advance && !c_->inFlight.empty(); ++i) c_->inFlight.pop_front();
    c_->ackedTo = nr;
    c_->unacked -= advance;
    ++stats_.acksIn;
    // Each acknowledgement that makes progress restarts this reference time; repeated ones
    // returned above and leave it alone.
    c_->t1Ref = now;
    if (c_->stallSince != NEVER && c_->unacked < cfg_.k) {
        stats_.longestKStall = std::max(stats_.longestKStall, std::chrono::nanoseconds(now - c_->stallSince));
        c_->stallSince = NEVER;
    }
}

void SimStation::sendU(uint8_t function) {
    const auto f = Apci::uFrame(function);
    if (cfg_.verbose) print("TX", f.data(), f.size());
    queueOctets(f.data(), f.size());
    ++stats_.uFramesOut;
}

void SimStation::sendS() {
    const auto f = Apci::sFrame(c_->vr);
    if (cfg_.verbose) print("TX", f.data(), f.size());
    queueOctets(f.data(), f.size());
    ++stats_.sFramesOut;
    c_->recvUnacked = 0;
}

bool SimStation::windowOpen() const {
    return cfg_.stream.honourK ? c_->unacked < cfg_.k : true;
}

// Moves queued ASDUs, then stream frames, into the output buffer. Both limits are checked before
// each frame, so the unsent octets may pass 64 KiB by one frame. What does not fit stays in
// pending and takes its sequence number only when it is appended.
void SimStation::fillWindow(Time now) {
    if (!c_->started || c_->fd < 0 || mute()) return;
    while (c_->out.size() - c_->outOff < 64 * 1024 && windowOpen()) {
        if (!c_->pending.empty()) {
            SimLink::Queued q = std::move(c_->pending.front());
            c_->pending.pop_front();
            appendIFrame(q.asdu, now);
            // Kept in sending order until acknowledged; acknowledge drops entries from the front.
            if (group_) c_->inFlight.push_back(std::move(q));
        } else if (c_->streamActive && c_->streamNext < stream_.frameCount() && streamFrameDue(now)) {
            appendStreamFrame(now);
        } else {
            break;
        }
    }
}

void SimStation::appendIFrame(const std::vector<uint8_t>& asdu, Time now) {
    // The buffer is rewound only when all of it has been sent; until then outOff marks the first
    // unsent octet.
    if (c_->outOff == c_->out.size()) {
        c_->out.clear();
        c_->outOff = 0;
    }
    const std::size_t at = c_->out.size();
    c_->out.resize(at + 6 + asdu.size());
    // Taken after the resize, which may move the buffer.
    uint8_t* p = c_->out.data() + at;
    p[0] = Apci::START;
    // The length covers four control octets and the ASDU: a 10-octet ASDU gives 14 here and 16
    // octets in all.
    p[1] = static_cast<uint8_t>(asdu.size() + 4);
    Apci::stamp(p, c_->vs, c_->vr);
    std::copy(asdu.begin(), asdu.end(), p + 6);
    c_->queuedTotal += 6 + asdu.size();
    if (cfg_.verbose) print("TX", p, 6 + asdu.size());
    noteIFrameOut(now);
}

void SimStation::appendStreamFrame(Time now) {
    if (c_->outOff == c_->out.size()) {
        c_->out.clear();
        c_->outOff = 0;
    }
    const uint64_t frame = c_->streamNext++;
    const std::size_t size = stream_.frameSize(frame);
    const std::size_t at = c_->out.size();
    c_->out.resize(at + size);
    uint8_t* p = c_->out.data() + at;
    stream_.copyFrame(frame, p);
    Apci::stamp(p, c_->vs, c_->vr);
    // The stream frame is already encoded, so the address is patched in place: six header octets
    // plus ASDU offsets 4 and 5 give 10 and 11.
    if (lasting_ == Fault::WrongCommonAddress) {
        const uint16_t ca = sendAddress();
        p[10] = static_cast<uint8_t>(ca);
        p[11] = static_cast<uint8_t>(ca >> 8);
    }
    c_->queuedTotal += size;
    const std::size_t objects = stream_.objectsIn(frame);
    stats_.streamObjectsSent += objects;
    stats_.spontaneousSent += objects;
    // The mark is the running octet total at the end of this frame, so it has to follow the
    // addition above.
    if (cfg_.stream.recordSendTimes) c_->sendMarks.emplace_back(c_->queuedTotal, frame);
    if (c_->streamNext == stream_.frameCount()) c_->streamEndMark = c_->queuedTotal;
    if (group_) c_->inFlight.emplace_back();
    if (cfg_.verbose) print("TX", p, size);
    noteIFrameOut(now);
}

void SimStation::noteIFrameOut(Time now) {
    c_->vs = static_cast<uint16_t>((c_->vs + 1) % Apci::SEQ_MODULO);
    if (c_->unacked++ == 0) c_->t1Ref = now;
    c_->recvUnacked = 0;  // N(R) of this frame acknowledges everything received
    ++stats_.iFramesOut;
    // The stall starts with the frame that fills the window, and only once; acknowledge ends it
    // when unacked falls below k.
    if (cfg_.stream.honourK && c_->unacked >= cfg_.k && c_->stallSince == NEVER) {
        c_->stallSince = now;
        ++stats_.kStalls;
    }
}

// A rate of zero means no pacing, and testing it first keeps streamFrameDueAt from dividing by
// zero.
bool SimStation::streamFrameDue(Time now) const {
    return cfg_.stream.ratePerSecond == 0.0 || now >= streamFrameDueAt(*c_);
}

SimStation::Time SimStation::streamFrameDueAt(const SimLink& l) const {
    // Object j falls due j / rate seconds after the start; a frame when its last object is due.
    const uint64_t last = stream_.firstObject(l.streamNext) + stream_.objectsIn(l.streamNext) - 1;
    // A frame holding objects 10 to 19 at 100 objects per second has last = 19 and falls due 190
    // ms after the start. Rounding up keeps it from going out a fraction early.
    const double secs = static_cast<double>(last) / cfg_.stream.ratePerSecond;
    return l.streamStart + std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(secs * 1e9)));
}
