#pragma once

#include <cstdint>

// The live state of one tag as one update left it (or a link-loss mark
// changed it): what a consistent read of a TagConfig returns.
struct TagState {
    double value = 0.0;
    int64_t timestamp = 0;  // ms since the Unix epoch, 0 = never updated
    uint8_t quality = 0;
    uint8_t cot = 0;
};
