#pragma once

#include <cstdint>

// The life of one tag's latest command. Queued and Selected are pending (a
// confirmation is awaited); the others are where a command ends, except that
// Confirmed still moves on to Terminated when the outstation terminates it.
// Every change of state goes through CommandTracker::change.
enum class CommandState : uint8_t {
    None = 0,        // no command sent for the tag yet
    Queued = 1,      // select or execute queued, its confirmation awaited
    Selected = 2,    // select confirmed, execute queued, its confirmation awaited
    Confirmed = 3,   // positive activation confirmation of the execute
    Terminated = 4,  // activation termination
    Refused = 5,     // negative confirmation, or cause 44..47
    TimedOut = 6,    // no confirmation within the command's timeout, and no execute left
    Cancelled = 7,   // the link went down or the driver stopped before an execute left
    OutcomeUnknown = 8,  // the execute had left, but no reply came before the timeout, link loss or stop
};

const char* commandStateName(CommandState state);

// The values are those of the host interface's IEC104_COMMAND_*.
static_assert(static_cast<int>(CommandState::OutcomeUnknown) == 8, "CommandState follows IEC104CommandState");
