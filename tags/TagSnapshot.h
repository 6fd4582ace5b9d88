#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Plain copy of one tag's state at one moment.
struct TagSnapshot {
    std::string name;
    uint32_t ioa = 0;
    double value = 0.0;
    uint8_t cot = 0;
    std::chrono::system_clock::time_point timestamp{};
    uint8_t quality = 0;
};
