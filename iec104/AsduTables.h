// Acceptance tables of the ASDU header check: which type identifications the
// master handles, and which causes of transmission each of them may carry.
#pragma once

#include <cstddef>
#include <cstdint>

// true for the 49 type identifications the master accepts.
bool isSupportedTypeId(uint8_t typeId);

// true when the 6-bit cause is allowed for the type; false for a type without
// a row (unsupported, or the file-transfer types 120..125) and for causes
// above 63.
bool isCauseAllowed(uint8_t cause, uint8_t typeId);

// true for the process information types of the monitoring direction
// (1..44: points, measured values, counters, with and without time tag),
// whose objects become tag values. Commands and their confirmations,
// system, parameter and file types never reach a tag.
bool carriesProcessData(uint8_t typeId);

// Octets of one information object after its address, for every type the
// header check can accept. `known` is false for a type whose objects have no
// fixed size (unsupported types and the file-transfer types).
struct ElementLayout {
    uint8_t elementOctets;  // value and quality octets (the whole element of a command or system type)
    bool timeTag;           // a 7-octet CP56Time2a follows the element
    bool known;
};

ElementLayout elementLayout(uint8_t typeId);
