// The ten monitoring-direction information types the simulator sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

class InfoType {
public:
    // True for 1, 3, 9, 11, 13, 15, 30, 31, 34, 35, 36, 37.
    static bool supported(uint8_t type);
    // Octets of one object after its 3-octet address: value and quality, plus 7 for CP56Time2a.
    static std::size_t elementSize(uint8_t type);
    static bool hasTime(uint8_t type);
    // Interrogated data go out in the type without time tag (30 -> 1, 36 -> 13, ...).
    static uint8_t withoutTime(uint8_t type);
    // "13" or "M_ME_NC_1"; empty when neither names a supported type.
    static std::optional<uint8_t> parse(std::string_view text);
    static const char* name(uint8_t type);
};
