/*
 * Keeps at most one path of a group active and folds the paths' reports into one shared status.
 * The first path up becomes active; when it goes down, the next established path takes over and is
 * woken. One mutex guards all the state.
 */
#include "iec104/RedundancyGroup.h"

#include "iec104/ConnectionStatus.h"

RedundancyGroup::RedundancyGroup(std::size_t paths, std::shared_ptr<ConnectionStatus> status)
    : paths_(paths, PathState::Down), wakes_(paths), status_(std::move(status)) {}

void RedundancyGroup::watch(std::size_t path, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path < wakes_.size()) wakes_[path] = std::move(wake);
}

void RedundancyGroup::unwatch(std::size_t path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path < wakes_.size()) wakes_[path] = nullptr;
}

void RedundancyGroup::pathUp(std::size_t path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path >= paths_.size()) return;
    paths_[path] = PathState::Up;
    if (active_ < 0) {
        // The first path established takes data transfer; the caller starts it itself.
        active_ = static_cast<int>(path);
        paths_[path] = PathState::Active;
    }
    // A standby path coming up must not pull the status back from DataTransfer.
    if (status_ && !inDataTransfer_) status_->setState(ConnectionStatus::State::Connected);
}

bool RedundancyGroup::mayStart(std::size_t path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_ == static_cast<int>(path);
}

void RedundancyGroup::pathDataTransfer(std::size_t path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the active path's report counts, and it settles any mark still owed.
    if (active_ != static_cast<int>(path)) return;
    inDataTransfer_ = true;
    markOwed_ = false;
    if (status_) status_->setState(ConnectionStatus::State::DataTransfer);
}

void RedundancyGroup::activateNextLocked(std::size_t failed) {
    active_ = -1;
    // In file order after the failed path, then from the start: every established path gets its turn.
    for (std::size_t i = 1; i <= paths_.size(); ++i) {
        // With three paths and path 1 failed, this tries 2, then 0, then 1 itself, which is
        // skipped.
        const std::size_t p = (failed + i) % paths_.size();
        if (p == failed || paths_[p] != PathState::Up) continue;
        active_ = static_cast<int>(p);
        paths_[p] = PathState::Active;
        ++switchovers_;
        // Runs with mutex_ held, so a wake must not call back into the group; in return, none is
        // still running once unwatch returns.
        if (wakes_[p]) wakes_[p]();
        return;
    }
}

bool RedundancyGroup::pathDown(std::size_t path, bool hadDataTransfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path >= paths_.size()) return false;
    const bool wasActive = active_ == static_cast<int>(path);
    paths_[path] = PathState::Down;
    if (!wasActive) return false;
    const bool lostDataTransfer = hadDataTransfer && inDataTransfer_;
    inDataTransfer_ = false;
    // Outlives a failed takeover: path 0 drops during transfer and path 1 takes over (false); if
    // path 1 drops before its own transfer with no path left, that call returns true.
    if (lostDataTransfer) markOwed_ = true;
    activateNextLocked(path);
    if (active_ >= 0) {
        if (status_) status_->setState(ConnectionStatus::State::Connected);
        return false;  // the takeover interrogates; the mark waits for its outcome
    }
    if (status_) {
        if (lostDataTransfer || markOwed_) status_->countLinkLost();
        status_->setState(ConnectionStatus::State::Connecting);
    }
    const bool mark = markOwed_;
    markOwed_ = false;
    return mark;
}

int RedundancyGroup::activePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

uint64_t RedundancyGroup::switchovers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switchovers_;
}
