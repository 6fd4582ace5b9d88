// What the parser writes on standard error for a rejected (or tag-less)
// file: the driver's fixed line, then one detail line that begins with the
// file's path.
#pragma once

#include <gtest/gtest.h>

#include <string>

inline ::testing::AssertionResult fixedLineThenDetail(const std::string& err, const std::string& fixedLine,
                                                      const std::string& path) {
    if (err.compare(0, fixedLine.size(), fixedLine) != 0)
        return ::testing::AssertionFailure() << "does not start with the fixed line: [" << err << "]";
    const std::string detail = err.substr(fixedLine.size());
    if (detail.compare(0, path.size() + 1, path + ":") != 0 || detail.empty() || detail.back() != '\n' ||
        detail.find('\n') != detail.size() - 1)
        return ::testing::AssertionFailure() << "no single detail line for " << path << ": [" << detail << "]";
    return ::testing::AssertionSuccess();
}
