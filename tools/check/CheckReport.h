// What iec104-check found in one file, and its two ways of saying it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/ConfigDiagnostics.h"

class CheckReport final : public ConfigDiagnostics {
public:
    // The exit status: 2 is left to a bad command line, so that a script
    // never takes a mistyped option for a file that starts with warnings.
    enum class Result { Clean = 0, Rejected = 1, Warnings = 3 };

    void note(const ConfigNote& note) override { notes_.push_back(note); }
    bool wantsSilentNotes() const override { return true; }

    // After the parse: whether it produced a configuration, and its size.
    void finish(bool accepted, std::size_t connections, std::size_t tags);
    Result result() const;

    std::string text() const;
    std::string json() const;

private:
    std::vector<ConfigNote> notes_;
    bool accepted_ = false;
    std::size_t connections_ = 0;
    std::size_t tags_ = 0;
};
