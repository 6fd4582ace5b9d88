// The paths of one outstation that has several addresses (<Redundant> in <Network>): each path
// is a connection of its own (a ClientHandler, its own thread), all established and supervised;
// this object decides which one may be in data transfer. Exactly one at a time: STARTDT act goes
// to the first path that is established; when that path fails, at once to another established
// one (file order), which then interrogates; no switch back while the active path works.
//
// The not-topical mark follows the group, not the path: a lost active path marks its tags NT
// only when no other path is established to take over, or when the takeover fails.
//
// Called from the paths' threads; every member is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ConnectionStatus;

class RedundancyGroup {
public:
    // `status` is the connection's record the host sees; the group keeps its state and its
    // lost-link count (the paths keep their own records).
    RedundancyGroup(std::size_t paths, std::shared_ptr<ConnectionStatus> status);

    // Wakes path `path`'s thread when it may start or must stop; until unwatch.
    void watch(std::size_t path, std::function<void()> wake);
    void unwatch(std::size_t path);

    // Path `path` is established; it becomes active if no path is.
    void pathUp(std::size_t path);
    // Whether path `path` may be in data transfer now.
    bool mayStart(std::size_t path) const;
    // STARTDT con on the active path: the switchover (if any) has succeeded.
    void pathDataTransfer(std::size_t path);
    // Path `path`'s connection has ended; `hadDataTransfer`: it was in data transfer. Another
    // established path becomes active. True when the tags are to be marked not topical now.
    bool pathDown(std::size_t path, bool hadDataTransfer);

    // Index of the active path, or -1.
    int activePath() const;
    // Times data transfer has moved to another path.
    uint64_t switchovers() const;

private:
    enum class PathState : uint8_t { Down, Up, Active };
    void activateNextLocked(std::size_t failed);

    mutable std::mutex mutex_;
    std::vector<PathState> paths_;
    std::vector<std::function<void()>> wakes_;
    std::shared_ptr<ConnectionStatus> status_;
    int active_ = -1;
    bool inDataTransfer_ = false;  // the active path has STARTDT con
    bool markOwed_ = false;        // a path in data transfer was lost; its takeover is pending
    uint64_t switchovers_ = 0;
};
