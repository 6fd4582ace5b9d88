/*
 * Answers questions about command types from one table that ties the type number, the mnemonic and
 * the element family together. A mnemonic is turned into its number first; the other questions
 * start from that number, and most are decided by the family, so the variants with and without
 * time tag share one answer. Numbers outside the table get a neutral answer instead of an error.
 */
#include "config/CommandTypes.h"

#include <cstring>

namespace CommandTypes {

namespace {

struct TypeRow {
    uint8_t typeId;
    const char* mnemonic;
    Family family;
};

// The only list of accepted types. A new row also needs its family handled in elementOctets and
// maxQualifier, and hasTimeTag tests a number range of its own rather than this table.
constexpr TypeRow TYPES[] = {
    {45, "C_SC_NA_1", Family::Single},    {46, "C_DC_NA_1", Family::Double},    {47, "C_RC_NA_1", Family::Step},
    {48, "C_SE_NA_1", Family::Normalized}, {49, "C_SE_NB_1", Family::Scaled},   {50, "C_SE_NC_1", Family::Float},
    {51, "C_BO_NA_1", Family::Bitstring}, {58, "C_SC_TA_1", Family::Single},    {59, "C_DC_TA_1", Family::Double},
    {60, "C_RC_TA_1", Family::Step},      {61, "C_SE_TA_1", Family::Normalized}, {62, "C_SE_TB_1", Family::Scaled},
    {63, "C_SE_TC_1", Family::Float},     {64, "C_BO_TA_1", Family::Bitstring},
};

const TypeRow* row(uint8_t typeId) {
    for (const TypeRow& r : TYPES)
        if (r.typeId == typeId) return &r;
    return nullptr;
}

}  // namespace

// The match is exact, including letter case. 0 can mean "none" because no row uses it.
uint8_t typeFromMnemonic(const char* text) {
    if (text == nullptr) return 0;
    for (const TypeRow& r : TYPES)
        if (std::strcmp(text, r.mnemonic) == 0) return r.typeId;
    return 0;
}

const char* mnemonic(uint8_t typeId) {
    const TypeRow* r = row(typeId);
    return r ? r->mnemonic : "?";
}

Family family(uint8_t typeId) {
    const TypeRow* r = row(typeId);
    return r ? r->family : Family::None;
}

// Relies on the time-tagged rows being numbered without a gap from 58 to 64.
bool hasTimeTag(uint8_t typeId) { return typeId >= 58 && typeId <= 64; }

// None is excluded as well, so an unknown type number is not taken for one that can be selected.
bool hasSelect(uint8_t typeId) {
    const Family f = family(typeId);
    return f != Family::None && f != Family::Bitstring;
}

// Goes by family, so a time-tagged type gives the same size as its plain twin: 50 and 63 both give
// 5, four octets of float and one of QOS.
std::size_t elementOctets(uint8_t typeId) {
    switch (family(typeId)) {
        case Family::Single:
        case Family::Double:
        case Family::Step:
            return 1;
        case Family::Normalized:
        case Family::Scaled:
            return 3;
        case Family::Float:
            return 5;
        case Family::Bitstring:
            return 4;
        case Family::None:
            break;
    }
    return 0;
}

// The limits are the widths of the fields beside the S/E bit: five bits for QU (31), seven for QL
// (127). An unknown type falls into the default with the bitstring and gives 0.
uint8_t maxQualifier(uint8_t typeId) {
    switch (family(typeId)) {
        case Family::Single:
        case Family::Double:
        case Family::Step:
            return 31;
        case Family::Normalized:
        case Family::Scaled:
        case Family::Float:
            return 127;
        default:
            return 0;
    }
}

}  // namespace CommandTypes
