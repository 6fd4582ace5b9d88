// The command life of one connection's command tags: writeTag's commands
// queued on the connection, select before operate, the confirmations and
// terminations matched to them, timeouts and link loss.
//
// Host threads call submit and status; the connection thread calls the rest.
// One mutex guards everything; frames are handed to the connection's send
// queue while it is held, so a command is queued once or not at all and
// link loss can never miss one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/CommandTagConfig.h"
#include "config/FieldSettings.h"
#include "config/MasterConnectionConfig.h"
#include "iec104/CommandState.h"

class CommandTracker {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;
    // Queues one ASDU on the connection's send queue.
    using Sink = std::function<void(const uint8_t* asdu, std::size_t length)>;
    // Takes the command frame of this type and address out of the send queue
    // if it still waits there; true when it did.
    using Unqueue = std::function<bool(uint8_t typeId, uint32_t ioa)>;

    CommandTracker(std::string connectionName, uint16_t commonAddress);
    // The command life of the connection's command tags, each tag given it
    // (std::atomic_store: a host thread may already be reading the tag);
    // null when the connection has no command tag.
    static std::shared_ptr<CommandTracker> forConnection(const MasterConnectionConfig& connection);
    // How the time tags of 58..64 are written (the connection's <TimeBase>), set before attach.
    void setTimeBase(TimeBase base);
    CommandTracker(const CommandTracker&) = delete;
    CommandTracker& operator=(const CommandTracker&) = delete;

    // Configuration: true when a command tag of this type already uses the
    // address; add returns the tag's slot.
    bool hasCommand(uint8_t typeId, uint32_t ioa) const;
    // `hostIndex`: the tag's host index, which the event stream's records carry.
    uint32_t add(const std::string& tagName, const CommandTagConfig& config, int32_t hostIndex = -1);

    enum class Submit { Queued, NotInDataTransfer, Pending, InvalidValue, NoSuchSlot };
    // The reason as writeTag reports it.
    static const char* reasonText(Submit result);
    // Queues the command (select first where configured) when the link is in
    // data transfer, nothing is pending for the slot and the value is valid.
    Submit submit(uint32_t slot, double value, SteadyTime now, WallTime wallNow);

    struct Status {
        CommandState state = CommandState::None;
        double value = 0.0;          // the commanded value
        int64_t changedAtMs = 0;     // wall-clock ms of the last change, 0 = never
        uint8_t cause = 0;           // cause of the last reply, 0 = none yet
        bool negative = false;       // P/N of the last reply
        uint8_t typeId = 0;
        uint32_t ioa = 0;
    };
    bool status(uint32_t slot, Status& out) const;

    // Connection side.
    void attach(Sink sink, Unqueue unqueue = nullptr);
    // The connection index the event stream's command records carry.
    void setEventConnection(int32_t connectionIndex);
    void detach();
    void dataTransferStarted();
    // Why data transfer ended: the link went down (or STOPDT), or the driver stops.
    enum class End : uint8_t { LinkLoss, DriverStop };
    // Data transfer has ended: a pending command whose execute had left ends
    // with its outcome unknown, any other pending one is cancelled (its frame
    // taken out of the send queue), and nothing more is queued until data
    // transfer starts again.
    void dataTransferEnded(WallTime wallNow, End why = End::LinkLoss);
    // A received ASDU of a command type (45..51, 58..64): matched to the
    // command it answers by type, address, common address, cause and the
    // element it mirrors; a late reply of an ended command is absorbed;
    // anything else (also a reply with the test bit) is logged and dropped.
    void onReply(const uint8_t* asdu, std::size_t length, SteadyTime now, WallTime received);
    void processTimers(SteadyTime now, WallTime wallNow);
    // The earliest moment processTimers has something to do; max() for never.
    SteadyTime nextDeadline() const;

private:
    enum class Stage : uint8_t { Idle, Select, Execute, AwaitTerm };
    // The element octets of a frame sent (S/E included): what its reply mirrors.
    struct Element {
        uint8_t octets[5] = {};
        uint8_t length = 0;
        bool matches(const uint8_t* p) const;
    };
    // A frame of an ended command whose reply may still come: the
    // outstation answers in order, so the oldest owed reply that fits takes
    // a reply before the pending command does.
    struct Owed {
        Element element;
        bool termination = false;  // the termination of a confirmed execute, else a confirmation
        SteadyTime until{};        // no longer expected after this
    };
    static constexpr std::size_t MAX_OWED = 4;
    struct Slot {
        std::string tagName;
        int32_t hostIndex = -1;
        CommandTagConfig config;
        Stage stage = Stage::Idle;
        SteadyTime deadline{};
        Element sent;  // of the select or execute last queued
        Owed owed[MAX_OWED];
        uint8_t owedCount = 0;
        Status status;
    };

    // The one place a command's state changes (and its line is logged).
    void change(Slot& slot, CommandState state, WallTime when, const char* step);
    bool queue(Slot& slot, bool select, WallTime wallNow);
    void owe(Slot& slot, bool termination, SteadyTime until);
    // Takes a reply that an ended command of the slot still owes; true when it did.
    bool absorbLate(Slot& slot, const uint8_t* element, uint8_t cause, bool negative, SteadyTime now,
                    WallTime received);
    void updateDeadline();

    int32_t eventConnection = -1;
    const std::string connectionName;
    const uint16_t commonAddress;
    TimeBase timeBase = TimeBase::LocalStandard;
    mutable std::mutex mutex;
    std::vector<Slot> slots;
    Sink sink;
    Unqueue unqueue;
    bool inDataTransfer = false;
    SteadyTime earliest = SteadyTime::max();
};
