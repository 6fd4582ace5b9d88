// SimStation: what happens on a schedule: changing points, the numbered stream, one-shot faults.
#include "SimStation.h"

#include "Apci.h"
#include "AsduWriter.h"
#include "InfoType.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

void SimStation::onStartDt(Time now) {
    if (cfg_.stream.enabled() && !c_->streamActive) {
        // Each connection gets the whole stream, from its first object.
        c_->streamActive = true;
        c_->streamNext = 0;
        c_->streamStart = now;
        c_->streamEndMark = 0;
        stats_.streamStartedAt = now;
        stats_.streamDone = false;
        stats_.streamObjectsSent = 0;
        if (cfg_.stream.recordSendTimes) sendTimes_.assign(stream_.frameCount(), Time{});
    }
    if (oneShot_ != Fault::None && !c_->faultRan &&
        (cfg_.faultConnections == 0 || faultConnectionsDone_ < cfg_.faultConnections))
        c_->faultAt = now + std::chrono::milliseconds(cfg_.faultAfterMs);
    if (hasRates_ && nextChange_ == NEVER) {
        lastChangeAt_ = now;
        nextChange_ = now + std::chrono::milliseconds(cfg_.changePeriodMs);
    }
}

void SimStation::applyChanges(Time now) {
    const double dt = std::chrono::duration<double>(now - lastChangeAt_).count();
    lastChangeAt_ = now;
    nextChange_ = now + std::chrono::milliseconds(cfg_.changePeriodMs);
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < cfg_.points.size(); ++i) {
        SimPoint& p = cfg_.points[i];
        if (p.rate == 0.0) continue;
        const uint8_t base = InfoType::withoutTime(p.type);
        if (base == 1 || base == 3) {
            p.toggleCredit += p.rate * dt;
            const double toggles = std::floor(p.toggleCredit);
            if (toggles < 1.0) continue;
            p.toggleCredit -= toggles;
            if (std::fmod(toggles, 2.0) == 1.0) p.value = base == 1 ? 1.0 - p.value : (p.value == 2.0 ? 1.0 : 2.0);
        } else {
            // Measurands ramp and turn back at the ends of their range.
            double lo = -1e300, hi = 1e300;
            if (base == 9) lo = -1.0, hi = 32767.0 / 32768.0;
            if (base == 11) lo = -32768.0, hi = 32767.0;
            double v = p.value + p.rate * dt;
            if (v > hi) v = hi - (v - hi), p.rate = -p.rate;
            if (v < lo) v = lo + (lo - v), p.rate = -p.rate;
            p.value = std::min(hi, std::max(lo, v));
        }
        changed.push_back(i);
    }
    queuePoints(changed, 3, false, To::Started);
    flushAll(now);
}

void SimStation::runOneShotFault(Fault fault, Time now) {
    if (c_->fd < 0 || !isOneShot(fault)) return;
    c_->faultRan = true;
    ++faultConnectionsDone_;
    if (cfg_.verbose) std::printf("[sim :%u] fault %s\n", port_, faultName(fault));
    switch (fault) {
        case Fault::Garbage: {
            std::vector<uint8_t> junk(cfg_.garbageOctets);
            for (uint8_t& b : junk) {
                garbageSeed_ ^= garbageSeed_ << 13;
                garbageSeed_ ^= garbageSeed_ >> 17;
                garbageSeed_ ^= garbageSeed_ << 5;
                b = static_cast<uint8_t>(garbageSeed_ >> 24);
                if (b == Apci::START) b = 0x00;  // never a start octet, so the next APDU still frames
            }
            queueOctets(junk.data(), junk.size());
            break;
        }
        case Fault::ShortApdu: {
            const uint8_t f[] = {Apci::START, 0x02, 0x01, 0x00};
            queueOctets(f, sizeof f);
            break;
        }
        case Fault::UnknownUFrame: {
            const uint8_t f[] = {Apci::START, 0x04, 0x03, 0x00, 0x00, 0x00};
            queueOctets(f, sizeof f);
            break;
        }
        case Fault::CloseMidApdu:
        case Fault::ResetMidApdu: {
            flush(now);
            if (c_->fd < 0) return;
            // The first 8 of the 16 octets of a spontaneous short float.
            uint8_t f[16] = {Apci::START, 14};
            Apci::stamp(f, c_->vs, c_->vr);
            AsduWriter::writeHeader(f + 6, 13, 1, 3, 0, sendAddress());
            AsduWriter::writeIoa(f + 12, cfg_.points.empty() ? 1 : cfg_.points.front().ioa);
            const ssize_t sent = ::send(c_->fd, f, 8, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) stats_.octetsOut += static_cast<uint64_t>(sent);
            disconnect(now, fault == Fault::ResetMidApdu);
            return;
        }
        default:
            return;
    }
    flush(now);
}

void SimStation::setFault(Fault fault, Time now) {
    if (isOneShot(fault)) {
        for (auto& l : links_) {
            c_ = l.get();
            runOneShotFault(fault, now);
        }
    } else {
        const Fault old = lasting_;
        lasting_ = fault;
        if (fault == Fault::None) oneShot_ = Fault::None;
        for (auto& l : links_) {
            c_ = l.get();
            if (fault == Fault::None) c_->faultAt = NEVER;
            if (c_->fd < 0) continue;
            if (old == Fault::StopReading || fault == Fault::StopReading) updateEpoll();
            flush(now);
        }
    }
    c_ = nullptr;
    reap();
    recomputeDeadline();
}
