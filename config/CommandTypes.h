// The command types a <Tag> may name in its Command attribute, and what each
// carries: the vocabulary the configuration reader and the command encoder
// share (here, so that the reader needs nothing of the connection code).
#pragma once

#include <cstddef>
#include <cstdint>

namespace CommandTypes {

constexpr uint32_t MAX_IOA = 0xFFFFFF;

// The families of command elements (IEC 60870-5-101, 7.2.6).
enum class Family : uint8_t { None, Single, Double, Step, Normalized, Scaled, Float, Bitstring };

// Type identification for a mnemonic such as "C_SC_NA_1"; 0 when it names no command type.
uint8_t typeFromMnemonic(const char* mnemonic);
// The mnemonic of a command type; "?" for any other type.
const char* mnemonic(uint8_t typeId);
Family family(uint8_t typeId);
// true for 58..64.
bool hasTimeTag(uint8_t typeId);
// Commands with a qualifier octet carrying S/E (all but the bitstring).
bool hasSelect(uint8_t typeId);
// Octets of the command element after the object address, without the time
// tag: 1 for single, double and step commands, 3 for normalized and scaled
// setpoints (value and QOS), 5 for the float setpoint, 4 for the bitstring;
// 0 for any other type. A reply mirrors these octets of the command it answers.
std::size_t elementOctets(uint8_t typeId);
// Largest qualifier: QU 0..31 for single, double and step commands, QL
// 0..127 for setpoints, none (0) for the bitstring.
uint8_t maxQualifier(uint8_t typeId);

}  // namespace CommandTypes
