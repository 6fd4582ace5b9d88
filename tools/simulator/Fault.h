// Ways a simulated outstation misbehaves on purpose.
#pragma once

#include <optional>
#include <string_view>

enum class Fault {
    None,
    // One-shot: done once on a connection, after STARTDT con (plus the configured delay) or when asked.
    Garbage,         // a run of octets that are not a start octet
    ShortApdu,       // 68 02 01 00: length octet below 4
    UnknownUFrame,   // 68 04 03 00 00 00: U-format without a function
    CloseMidApdu,    // half an I-frame, then an orderly close
    ResetMidApdu,    // half an I-frame, then a reset (SO_LINGER 0)
    // Lasting: in force from the next connection (or at once when asked) until cleared.
    SplitApdu,       // every APDU handed to the socket in pieces of 5 octets, 1 ms apart
    Trickle,         // one octet every few milliseconds
    Silence,         // accept, record, never answer (not even STARTDT con)
    StopReading,     // never read from the socket
    WrongCommonAddress,  // every ASDU sent carries the common address + 1
};

inline bool isOneShot(Fault f) {
    return f == Fault::Garbage || f == Fault::ShortApdu || f == Fault::UnknownUFrame || f == Fault::CloseMidApdu ||
           f == Fault::ResetMidApdu;
}

struct FaultName {
    Fault fault;
    const char* name;
};

inline constexpr FaultName kFaultNames[] = {
    {Fault::None, "none"},
    {Fault::Garbage, "garbage"},
    {Fault::ShortApdu, "short-apdu"},
    {Fault::UnknownUFrame, "unknown-u"},
    {Fault::CloseMidApdu, "close-mid-apdu"},
    {Fault::ResetMidApdu, "reset-mid-apdu"},
    {Fault::SplitApdu, "split-apdu"},
    {Fault::Trickle, "trickle"},
    {Fault::Silence, "silence"},
    {Fault::StopReading, "stop-reading"},
    {Fault::WrongCommonAddress, "wrong-ca"},
};

inline std::optional<Fault> faultFromName(std::string_view name) {
    for (const FaultName& f : kFaultNames)
        if (name == f.name) return f.fault;
    return std::nullopt;
}

inline const char* faultName(Fault fault) {
    for (const FaultName& f : kFaultNames)
        if (f.fault == fault) return f.name;
    return "?";
}
