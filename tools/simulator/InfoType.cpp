/*
 * Answers questions about information types from one constant table, searched linearly by find().
 * A type without a row is unsupported: its element size is 0, its name is "?" and withoutTime()
 * hands it back unchanged.
 */
#include "InfoType.h"

#include <charconv>

namespace {

struct TypeRow {
    uint8_t type;
    const char* name;
    uint8_t element;  // value + quality octets
    uint8_t plain;    // same information without time tag
};

constexpr TypeRow kTypes[] = {
    {1, "M_SP_NA_1", 1, 1},   {3, "M_DP_NA_1", 1, 3},   {9, "M_ME_NA_1", 3, 9},
    {11, "M_ME_NB_1", 3, 11}, {13, "M_ME_NC_1", 5, 13}, {30, "M_SP_TB_1", 1, 1},
    {31, "M_DP_TB_1", 1, 3},  {34, "M_ME_TD_1", 3, 9},  {35, "M_ME_TE_1", 3, 11},
    {36, "M_ME_TF_1", 5, 13}, {15, "M_IT_NA_1", 5, 15}, {37, "M_IT_TB_1", 5, 15},
};

const TypeRow* find(uint8_t type) {
    for (const TypeRow& r : kTypes)
        if (r.type == type) return &r;
    return nullptr;
}

}  // namespace

bool InfoType::supported(uint8_t type) { return find(type) != nullptr; }

// Goes by the number alone and does not consult the table, so it is true for unsupported types
// from 30 up as well.
bool InfoType::hasTime(uint8_t type) { return type >= 30; }

std::size_t InfoType::elementSize(uint8_t type) {
    const TypeRow* r = find(type);
    if (!r) return 0;
    // The table's element size leaves out the time tag: type 36 gives 5 + 7 = 12.
    return r->element + (hasTime(type) ? 7 : 0);
}

uint8_t InfoType::withoutTime(uint8_t type) {
    const TypeRow* r = find(type);
    return r ? r->plain : type;
}

std::optional<uint8_t> InfoType::parse(std::string_view text) {
    for (const TypeRow& r : kTypes)
        if (text == r.name) return r.type;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits, so "13x" fails. The range test precedes the cast, which would
    // otherwise turn 269 into 13.
    if (ec != std::errc() || end != text.data() + text.size() || v > 255 || !find(static_cast<uint8_t>(v)))
        return std::nullopt;
    return static_cast<uint8_t>(v);
}

const char* InfoType::name(uint8_t type) {
    const TypeRow* r = find(type);
    return r ? r->name : "?";
}
