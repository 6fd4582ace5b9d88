// Reads a simulator points file.
//
// One point per line: name, type, IOA, initial value, optional change rate per second, separated by
// blanks or commas; '#' starts a comment. The type is a number or a mnemonic (13 or M_ME_NC_1).
//   pump_running   M_SP_NA_1  100  1
//   flow           13         200  12.5   0.25
#pragma once

#include "SimPoint.h"

#include <string>
#include <vector>

class PointFile {
public:
    // False with one line of text ("FILE:LINE: what") on the first bad line or a repeated IOA.
    static bool parse(const std::string& text, const std::string& sourceName, std::vector<SimPoint>& points,
                      std::string& error);
    static bool load(const std::string& path, std::vector<SimPoint>& points, std::string& error);
    // Why `value` and `rate` do not suit a point of `type`; null when they do.
    static const char* checkValue(uint8_t type, double value, double rate);
};
