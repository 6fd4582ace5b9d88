#include "StationErrorText.h"

namespace StationErrorText {

std::string ago(int64_t ageMs) {
    const int64_t s = ageMs < 0 ? 0 : ageMs / 1000;
    if (s < 2) return "just now";
    if (s < 120) return std::to_string(s) + " s ago";
    if (s < 7200) return std::to_string(s / 60) + " min ago";
    if (s < 172800) return std::to_string(s / 3600) + " h ago";
    return std::to_string(s / 86400) + " d ago";
}

std::string of(const IEC104ConnectionStatus& s, int64_t nowMs) {
    if (s.last_error_ms == 0 || s.last_error[0] == '\0') return "";
    // An error from before the current data transfer is history once the
    // link has been up for a while.
    const bool recovered = s.state == IEC104_STATE_DATA_TRANSFER && s.state_since_ms >= s.last_error_ms;
    if (recovered && nowMs - s.state_since_ms > SHOWN_AFTER_RECOVERY_MS) return "";
    return std::string(recovered ? "  recovered, error " : "  error ") + ago(nowMs - s.last_error_ms) + ": " +
           s.last_error;
}

}  // namespace StationErrorText
