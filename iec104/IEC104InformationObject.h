#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// One decoded information object, handed from decoding to dispatch.
struct IEC104InformationObject {
    uint32_t ioa = 0;
    double value = 0.0;
    uint8_t cot = 0;  // 6-bit cause of transmission of the ASDU
    std::optional<std::chrono::system_clock::time_point> time;
    // The object carried a time tag that is not valid (its IV bit set or a
    // field out of range, see cp56Time2aValid): `time` is then empty and the
    // time of arrival stands in for it.
    bool timeInvalid = false;
    uint8_t quality = 0;
};
