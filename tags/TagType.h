#pragma once

#include <cstdint>

// Tag kinds named by the Type attribute of a <Tag>. The values are fixed
// (7, 9, 10 and 11 are unused).
enum class TagType : int32_t {
    DI = 0,
    DIS = 1,
    DO = 2,
    DO_S = 3,
    AI = 4,
    AIS = 5,
    FI = 6,
    DPI = 8,
    AI11 = 12,
};
