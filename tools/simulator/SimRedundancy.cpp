// SimStation: the redundancy group (several connections of one master to one outstation, at most
// one of them in data transfer) and the cutting of one path.
#include "SimStation.h"

#include <cstdio>

SimLink* SimStation::startedLink() const {
    for (const auto& l : links_)
        if (l->fd >= 0 && l->started) return l.get();
    return nullptr;
}

void SimStation::releaseEvents(SimLink& from, std::deque<SimLink::Queued>& to) {
    // The events sent and not acknowledged come first (oldest first), then those not yet sent;
    // both go ahead of what `to` holds, which is newer. Replies and stream frames stay behind.
    std::deque<SimLink::Queued> moved;
    for (SimLink::Queued& q : from.inFlight)
        if (q.event) moved.push_back(std::move(q));
    from.inFlight.clear();
    std::deque<SimLink::Queued> kept;
    for (SimLink::Queued& q : from.pending)
        (q.event ? moved : kept).push_back(std::move(q));
    from.pending.swap(kept);
    stats_.eventsHandedOn += moved.size();
    for (SimLink::Queued& q : to) moved.push_back(std::move(q));
    to.swap(moved);
}

void SimStation::takeDataTransfer(Time now) {
    (void)now;
    SimLink* self = c_;
    for (auto& l : links_) {
        if (l.get() == self || l->fd < 0 || !l->started) continue;
        // The connection that had data transfer is stopped as if it had received STOPDT; it
        // stays open (the master may still test it), its events come here.
        l->started = false;
        listeners_[l->path].stats.started = false;
        l->streamActive = false;
        releaseEvents(*l, self->pending);
        ++stats_.dataTransferMoves;
        if (cfg_.verbose)
            std::printf("[sim :%u] data transfer moves from :%u\n", listeners_[self->path].port,
                        listeners_[l->path].port);
    }
    // What the group buffered while no connection was in data transfer.
    if (!waiting_.empty()) {
        stats_.eventsHandedOn += waiting_.size();
        for (SimLink::Queued& q : waiting_) self->pending.push_back(std::move(q));
        waiting_.clear();
    }
}

bool SimStation::cutPath(std::size_t path, PathCut cut, Time now) {
    if (path >= listeners_.size()) return false;
    PathStats& stats = listeners_[path].stats;
    const PathCut was = stats.cut;
    stats.cut = cut;
    if (cut != PathCut::None && was == PathCut::None) {
        stats.cutAt = now;
        stats.firstUnansweredAt = Time{};
    }
    for (auto& l : links_) {
        if (l->fd < 0 || l->path != path) continue;
        c_ = l.get();
        switch (cut) {
            case PathCut::Close:
            case PathCut::Reset:
                disconnect(now, cut == PathCut::Reset);
                break;
            case PathCut::Silence:
                c_->silent = true;
                break;
            case PathCut::None:
                // A connection that went silent has lost frames both ways; it cannot go on.
                if (c_->silent) disconnect(now, true);
                break;
        }
    }
    if (cfg_.verbose) std::printf("[sim :%u] path cut: %d\n", listeners_[path].port, static_cast<int>(cut));
    c_ = nullptr;
    reap();
    recomputeDeadline();
    return true;
}
