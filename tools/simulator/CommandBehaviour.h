// How a simulated outstation answers the commands and setpoints it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class CommandReply {
    Execute,         // positive confirmation, point updated and returned (cause 11), termination
    Refuse,          // negative confirmation (cause 7, P/N)
    UnknownAddress,  // mirrored with cause 47 and P/N
    Silent,          // no reply at all
    Late,            // executed, but everything it sends waits `lateMs` first
};

struct CommandBehaviour {
    CommandReply reply = CommandReply::Execute;
    uint32_t lateMs = 2000;
    uint32_t selectTimeoutMs = 10000;  // a select is valid this long
    bool requireSelect = false;        // execute without a valid select is refused
    bool terminate = true;             // send the activation termination
    // The next N commands are answered as Late; the replies to the commands
    // after them wait behind those, in order, as a busy outstation's would.
    uint32_t lateCommands = 0;
    bool testBit = false;  // replies carry the test bit (T = 1)
};

inline std::optional<CommandReply> commandReplyFromName(std::string_view name) {
    if (name == "execute") return CommandReply::Execute;
    if (name == "refuse") return CommandReply::Refuse;
    if (name == "unknown-address") return CommandReply::UnknownAddress;
    if (name == "silent") return CommandReply::Silent;
    if (name == "late") return CommandReply::Late;
    return std::nullopt;
}
