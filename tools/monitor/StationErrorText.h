// The last-error part of a station line: the error's age first, so that a
// narrow window never cuts what tells an old error from a current one, and
// nothing once the link has recovered and stayed up.
#pragma once

#include <cstdint>
#include <string>

#include "IEC104MasterPlugin.h"

namespace StationErrorText {

// How long an error recorded before the link's data transfer began is still
// shown after it ("recovered"); after that the line drops it.
constexpr int64_t SHOWN_AFTER_RECOVERY_MS = 60'000;

// "  error 2 min ago: connect: Connection refused",
// "  recovered, error 3 min ago: TESTFR not confirmed in t1", or "".
std::string of(const IEC104ConnectionStatus& status, int64_t nowMs);

// "just now", "12 s ago", "2 min ago", "3 h ago", "2 d ago".
std::string ago(int64_t ageMs);

}  // namespace StationErrorText
