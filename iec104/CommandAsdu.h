// Command ASDUs of the control direction: the command and setpoint types
// 45..51 and their time-tagged forms 58..64, clock synchronisation (103) and
// counter interrogation (101). Pure functions over caller buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "config/CommandTypes.h"
#include "config/FieldSettings.h"

namespace CommandAsdu {

// Longest command ASDU: header, address, float and QOS, CP56Time2a.
constexpr std::size_t MAX_OCTETS = 6 + 3 + 5 + 7;
using CommandTypes::MAX_IOA;

constexpr uint8_t COT_ACTIVATION = 6;
constexpr uint8_t COT_ACTIVATION_CON = 7;
constexpr uint8_t COT_DEACTIVATION_CON = 9;
constexpr uint8_t COT_ACTIVATION_TERM = 10;
constexpr uint8_t COT_UNKNOWN_TYPE = 44;
constexpr uint8_t COT_UNKNOWN_IOA = 47;

constexpr uint8_t C_CI_NA_1 = 101;
constexpr uint8_t C_CS_NA_1 = 103;

using CommandTypes::elementOctets;
using CommandTypes::Family;
using CommandTypes::family;
using CommandTypes::hasSelect;
using CommandTypes::hasTimeTag;
using CommandTypes::maxQualifier;
using CommandTypes::mnemonic;
using CommandTypes::typeFromMnemonic;

// Whether `value` is exactly a value the type can carry: single 0/1, double
// 1 off / 2 on, step 1 lower / 2 higher, normalized -1..1, scaled an integer
// -32768..32767, float finite and within single precision, bitstring an
// integer 0..2^32-1. NaN is never valid.
bool valueValid(uint8_t typeId, double value);

struct Command {
    uint8_t typeId;
    uint16_t commonAddress;
    uint32_t ioa;
    double value;       // valid for the type (valueValid)
    uint8_t qualifier;  // QU or QL, at most maxQualifier
    bool select;        // S/E = 1
    std::chrono::system_clock::time_point time;  // time tag of 58..64
    TimeBase timeBase = TimeBase::LocalStandard;  // how the time tag is written
};

// Writes the activation ASDU (cause 6, originator 0) into `out`, which holds
// MAX_OCTETS; returns its length, 0 when the type is not a command type.
std::size_t encode(const Command& command, uint8_t* out);

// C_CS_NA_1 with `now` as CP56Time2a (local standard time unless `base`
// says otherwise), C_CI_NA_1 with QCC.
std::size_t encodeClockSync(uint16_t commonAddress, std::chrono::system_clock::time_point now, uint8_t* out,
                            TimeBase base = TimeBase::LocalStandard);
std::size_t encodeCounterInterrogation(uint16_t commonAddress, uint8_t qcc, uint8_t* out);

}  // namespace CommandAsdu
