#include "iec104/AsduTables.h"

#include <array>

namespace {

constexpr uint8_t CP56_OCTETS = 7;

struct TypeRow {
    uint64_t causes = 0;  // bit c set: cause c allowed
    ElementLayout layout{0, false, false};
    bool supported = false;
};

constexpr uint64_t causeRange(unsigned first, unsigned last) {
    uint64_t mask = 0;
    for (unsigned c = first; c <= last; ++c) mask |= uint64_t{1} << c;
    return mask;
}
constexpr uint64_t causeBit(unsigned c) { return uint64_t{1} << c; }

// Causes (IEC 60870-5-101, 7.2.3): 1 periodic, 2 background, 3 spontaneous,
// 4 initialised, 5 request, 7 act con, 9 deact con, 10 act term, 11/12 return
// information, 20..36 station and group interrogation, 37..41 counter
// requests, 44..47 unknown type / cause / common address / object address.
constexpr uint64_t UNKNOWN_REPLIES = causeRange(44, 47);
constexpr uint64_t INTERROGATED = causeRange(20, 36);

struct Row {
    uint8_t typeId;
    uint64_t causes;
    uint8_t elementOctets;
    bool timeTag;
};

// Element sizes after the 3-octet address (IEC 60870-5-101, 7.3).
constexpr Row ROWS[] = {
    // Process information, monitoring direction.
    {1, causeBit(2) | causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12) | INTERROGATED, 1, false},  // SIQ
    {3, causeBit(2) | causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12) | INTERROGATED, 1, false},  // DIQ
    {5, causeBit(2) | causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12) | INTERROGATED, 2, false},  // VTI QDS
    {7, causeBit(2) | causeBit(3) | causeBit(5) | INTERROGATED, 5, false},                          // BSI QDS
    {9, causeBit(1) | causeBit(2) | causeBit(3) | causeBit(5) | INTERROGATED, 3, false},               // NVA QDS
    {11, causeBit(1) | causeBit(2) | causeBit(3) | causeBit(5) | INTERROGATED, 3, false},              // SVA QDS
    {13, causeBit(1) | causeBit(2) | causeBit(3) | causeBit(5) | INTERROGATED, 5, false},              // float QDS
    {15, causeBit(3) | causeRange(37, 41), 5, false},                                         // BCR
    {20, causeBit(2) | causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12) | INTERROGATED, 5, false}, // SCD QDS
    {21, causeBit(1) | causeBit(2) | causeBit(3) | causeBit(5) | INTERROGATED, 2, false},              // NVA
    {30, causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12), 1, true},
    {31, causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12), 1, true},
    {32, causeBit(3) | causeBit(5) | causeBit(11) | causeBit(12), 2, true},
    {33, causeBit(3) | causeBit(5), 5, true},
    {34, causeBit(3) | causeBit(5), 3, true},
    {35, causeBit(3) | causeBit(5), 3, true},
    {36, causeBit(3) | causeBit(5), 5, true},
    {37, causeBit(3) | causeRange(37, 41), 5, true},
    // Commands, replies in the monitoring direction.
    {45, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, false},  // SCO
    {46, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, false},  // DCO
    {47, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, false},  // RCO
    {48, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 3, false},  // NVA QOS
    {49, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 3, false},  // SVA QOS
    {50, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 5, false},  // float QOS
    {51, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 4, false},  // BSI
    {58, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, true},
    {59, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, true},
    {60, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, true},
    {61, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 3, true},
    {62, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 3, true},
    {63, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 5, true},
    {64, causeBit(7) | causeBit(10) | UNKNOWN_REPLIES, 4, true},
    // System information.
    {70, causeBit(4), 1, false},                                                   // COI
    {100, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, false},         // QOI
    {101, causeBit(7) | causeBit(9) | causeBit(10) | UNKNOWN_REPLIES, 1, false},         // QCC
    {102, UNKNOWN_REPLIES, 0, false},                                           // no element
    {103, causeBit(3) | causeBit(7) | UNKNOWN_REPLIES, CP56_OCTETS, false},           // the clock time is the element
    {105, causeBit(7) | UNKNOWN_REPLIES, 1, false},                                // QRP
    {107, causeBit(7) | UNKNOWN_REPLIES, 2, true},                                 // TSC
    // Parameters.
    {110, causeBit(7) | INTERROGATED | UNKNOWN_REPLIES, 3, false},  // NVA QPM
    {111, causeBit(7) | INTERROGATED | UNKNOWN_REPLIES, 3, false},  // SVA QPM
    {112, causeBit(7) | INTERROGATED | UNKNOWN_REPLIES, 5, false},  // float QPM
    {113, causeBit(7) | causeBit(9) | UNKNOWN_REPLIES, 1, false},      // QPA
};

// Process information in the monitoring direction ends at 44; commands
// start at 45 (IEC 60870-5-101, 7.2.1.1).
constexpr uint8_t LAST_PROCESS_TYPE = 44;

// File transfer: accepted as types, never with any cause; their objects
// have no fixed size.
constexpr uint8_t FILE_TYPES_FIRST = 120;
constexpr uint8_t FILE_TYPES_LAST = 125;

constexpr std::array<TypeRow, 256> buildTable() {
    std::array<TypeRow, 256> table{};
    for (const Row& row : ROWS) {
        TypeRow& t = table[row.typeId];
        t.supported = true;
        t.causes = row.causes;
        t.layout = ElementLayout{row.elementOctets, row.timeTag, true};
    }
    for (unsigned typeId = FILE_TYPES_FIRST; typeId <= FILE_TYPES_LAST; ++typeId) table[typeId].supported = true;
    return table;
}

constexpr std::array<TypeRow, 256> TYPES = buildTable();

constexpr std::size_t countSupported() {
    std::size_t n = 0;
    for (const TypeRow& row : TYPES) n += row.supported ? 1 : 0;
    return n;
}
static_assert(countSupported() == 49, "the master accepts 49 type identifications");

}  // namespace

bool isSupportedTypeId(uint8_t typeId) { return TYPES[typeId].supported; }

bool isCauseAllowed(uint8_t cause, uint8_t typeId) {
    return cause < 64 && (TYPES[typeId].causes >> cause & 1u) != 0;
}

bool carriesProcessData(uint8_t typeId) { return typeId <= LAST_PROCESS_TYPE && TYPES[typeId].supported; }

ElementLayout elementLayout(uint8_t typeId) { return TYPES[typeId].layout; }
