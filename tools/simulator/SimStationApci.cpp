// SimStation: APDU framing, sequence numbers, acknowledgement and the send window.
#include "SimStation.h"

#include "Apci.h"

#include <algorithm>
#include <cmath>

// Walks the complete APDUs in rx_, handles each in place and erases them together at the end; an
// incomplete tail stays for the next read. Handling an APDU can close the connection and empty
// rx_, so fd_ must be tested before rx_.size() - pos, which would otherwise wrap around.
void SimStation::consume(Time now) {
    std::size_t pos = 0;
    while (fd_ >= 0 && rx_.size() - pos >= 2) {
        const uint8_t* p = rx_.data() + pos;
        if (p[0] != Apci::START || p[1] < Apci::MIN_LENGTH || p[1] > Apci::MAX_LENGTH) {
            protocolError(p, rx_.size() - pos, now);  // closes: rx_ is gone
            return;
        }
        // The length octet counts what follows it, so START and the octet itself are added: 4
        // gives a bare 6-octet frame, 14 gives 16 octets carrying a 10-octet ASDU.
        const std::size_t n = std::size_t(p[1]) + 2;
        if (rx_.size() - pos < n) break;
        handleApdu(p, n, now);
        pos += n;
    }
    if (fd_ >= 0 && pos > 0) rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void SimStation::protocolError(const uint8_t* p, std::size_t n, Time now) {
    // p points into rx_, so the octets are recorded and printed before the close discards them.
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
    if (cfg_.verbose) print("RX", p, n);
    // Under Silence the frame is still recorded, but the link state stays untouched: vr_ does not
    // advance and nothing is acknowledged or answered.
    if (lasting_ == Fault::Silence) return;
    const Apci::Format format = Apci::format(p[2]);
    if (format != Apci::Format::I && n != Apci::HEADER_SIZE) return closeOnError(now);  // S, U carry no ASDU
    switch (format) {
        case Apci::Format::I: {
            ++stats_.iFramesIn;
            const uint16_t ns = Apci::seq(p + 2);
            if (ns != vr_) ++stats_.sequenceErrors;  // counted, then followed, so one slip counts once
            // Example: with vr_ at 5, a frame numbered 7 counts one error and sets vr_ to 8, so
            // the following frame 8 matches again.
            vr_ = static_cast<uint16_t>((ns + 1) % Apci::SEQ_MODULO);
            acknowledge(Apci::seq(p + 4), now);
            // The time is taken only for the first frame of an unacknowledged batch, so it stays
            // that of the oldest one.
            if (recvUnacked_++ == 0) firstRecvUnackedAt_ = now;
            handleAsdu(p + 6, n - 6, now);
            // handleAsdu only queues its answers, so no I-frame has carried N(R) yet; at w
            // received frames an S-frame goes out even if an answer is waiting.
            if (fd_ >= 0 && recvUnacked_ >= cfg_.w) sendS();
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
        case Apci::STARTDT_ACT:
            sendU(Apci::STARTDT_CON);
            // A repeated STARTDT is confirmed again but does not run onStartDt a second time. The
            // confirmation is queued first, so it precedes any data the start brings about.
            if (!started_) {
                started_ = true;
                onStartDt(now);
            }
            break;
        case Apci::STOPDT_ACT:
            // Acknowledge what arrived, then stop sending data.
            if (recvUnacked_ > 0) sendS();
            sendU(Apci::STOPDT_CON);
            // Clearing started_ holds back fillWindow only. pending_ and unacked_ are kept, so
            // frames already sent can still be acknowledged after the stop.
            started_ = false;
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

// Takes N(R) as the next number the master expects and releases the frames before it, modulo the
// sequence range. Example: ackedTo_ 32766 and nr 2 give an advance of 4. A number that goes
// backwards, such as 9 after 10, gives 32767 and is rejected unless that many frames are in
// flight.
void SimStation::acknowledge(uint16_t nr, Time now) {
    // With more than 32767 frames in flight (window ignored) N(R) is ambiguous; the smallest reading counts.
    const uint64_t advance = static_cast<uint16_t>((nr - ackedTo_ + Apci::SEQ_MODULO) % Apci::SEQ_MODULO);
    if (advance > unacked_) {  // acknowledges frames never sent
        ++stats_.badAcks;
        return;
    }
    if (advance == 0) return;
    ackedTo_ = nr;
    unacked_ -= advance;
    ++stats_.acksIn;
    // Progress restarts the reference time for the frames still unacknowledged; a repeated N(R)
    // returned above and does not.
    t1Ref_ = now;
    if (stallSince_ != NEVER && unacked_ < cfg_.k) {
        stats_.longestKStall = std::max(stats_.longestKStall, std::chrono::nanoseconds(now - stallSince_));
        stallSince_ = NEVER;
    }
}

void SimStation::sendU(uint8_t function) {
    const auto f = Apci::uFrame(function);
    if (cfg_.verbose) print("TX", f.data(), f.size());
    queueOctets(f.data(), f.size());
    ++stats_.uFramesOut;
}

void SimStation::sendS() {
    const auto f = Apci::sFrame(vr_);
    if (cfg_.verbose) print("TX", f.data(), f.size());
    queueOctets(f.data(), f.size());
    ++stats_.sFramesOut;
    recvUnacked_ = 0;
}

bool SimStation::windowOpen() const {
    return cfg_.stream.honourK ? unacked_ < cfg_.k : true;
}

// Turns waiting data into numbered frames, queued ASDUs before stream frames. The 64 KiB limit is
// tested before each append, so the unsent part of out_ can pass it by up to one frame.
void SimStation::fillWindow(Time now) {
    if (!started_ || fd_ < 0 || lasting_ == Fault::Silence) return;
    while (out_.size() - outOff_ < 64 * 1024 && windowOpen()) {
        if (!pending_.empty()) {
            // The frame is built from a reference into pending_, so the entry may be popped only
            // afterwards.
            appendIFrame(pending_.front(), now);
            pending_.pop_front();
        } else if (streamActive_ && streamNext_ < stream_.frameCount() && streamFrameDue(now)) {
            appendStreamFrame(now);
        } else {
            break;
        }
    }
}

// Numbers are given here and not when the ASDU is queued, so N(S) follows the real sending order
// and N(R) is current. The ASDU must be short enough for its size plus 4 to fit the length octet.
void SimStation::appendIFrame(const std::vector<uint8_t>& asdu, Time now) {
    // Once everything has been written the buffer starts again at the front, so it does not grow
    // for the life of the connection.
    if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
    }
    const std::size_t at = out_.size();
    out_.resize(at + 6 + asdu.size());
    uint8_t* p = out_.data() + at;
    p[0] = Apci::START;
    p[1] = static_cast<uint8_t>(asdu.size() + 4);
    Apci::stamp(p, vs_, vr_);
    std::copy(asdu.begin(), asdu.end(), p + 6);
    queuedTotal_ += 6 + asdu.size();
    if (cfg_.verbose) print("TX", p, 6 + asdu.size());
    noteIFrameOut(now);
}

void SimStation::appendStreamFrame(Time now) {
    if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
    }
    const uint64_t frame = streamNext_++;
    const std::size_t size = stream_.frameSize(frame);
    const std::size_t at = out_.size();
    out_.resize(at + size);
    uint8_t* p = out_.data() + at;
    stream_.copyFrame(frame, p);
    Apci::stamp(p, vs_, vr_);
    if (lasting_ == Fault::WrongCommonAddress) {
        const uint16_t ca = sendAddress();
        // The common address sits at octets 10 and 11 of the frame: 6 octets of APCI, then type,
        // object count and two octets of cause.
        p[10] = static_cast<uint8_t>(ca);
        p[11] = static_cast<uint8_t>(ca >> 8);
    }
    queuedTotal_ += size;
    const std::size_t objects = stream_.objectsIn(frame);
    stats_.streamObjectsSent += objects;
    stats_.spontaneousSent += objects;
    // The mark is the running octet count at the end of this frame. Example: 1000 octets queued
    // before a 200-octet frame give 1200, and the frame is out once writtenTotal_ reaches that.
    if (cfg_.stream.recordSendTimes) sendMarks_.emplace_back(queuedTotal_, frame);
    if (streamNext_ == stream_.frameCount()) streamEndMark_ = queuedTotal_;
    if (cfg_.verbose) print("TX", p, size);
    noteIFrameOut(now);
}

// Must run after the frame is stamped, because it moves vs_ on to the next number.
void SimStation::noteIFrameOut(Time now) {
    vs_ = static_cast<uint16_t>((vs_ + 1) % Apci::SEQ_MODULO);
    if (unacked_++ == 0) t1Ref_ = now;
    recvUnacked_ = 0;  // N(R) of this frame acknowledges everything received
    ++stats_.iFramesOut;
    // With k at 12 the twelfth unacknowledged frame starts a stall. stallSince_ stays set until
    // acknowledge() brings the count below k, so one stall is counted once.
    if (cfg_.stream.honourK && unacked_ >= cfg_.k && stallSince_ == NEVER) {
        stallSince_ = now;
        ++stats_.kStalls;
    }
}

bool SimStation::streamFrameDue(Time now) const {
    // A rate of 0 means no pacing, and testing it first also keeps streamFrameDueAt() from
    // dividing by zero.
    return cfg_.stream.ratePerSecond == 0.0 || now >= streamFrameDueAt();
}

SimStation::Time SimStation::streamFrameDueAt() const {
    // Object j falls due j / rate seconds after the start; a frame when its last object is due.
    const uint64_t last = stream_.firstObject(streamNext_) + stream_.objectsIn(streamNext_) - 1;
    const double secs = static_cast<double>(last) / cfg_.stream.ratePerSecond;
    // Rounded up so that a frame is not due a fraction of a nanosecond early. Example: at 1000
    // objects per second, a frame holding objects 20 to 29 falls due 29 ms after the start.
    return streamStart_ + std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(secs * 1e9)));
}
