#include "driver/CommandWrite.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "IEC104MasterPlugin.h"
#include "iec104/CommandTracker.h"
#include "iec104/StandbySwitch.h"
#include "tags/TagIndex.h"

namespace {

// The size of the record's first version; later versions only append.
constexpr uint32_t COMMAND_STATUS_V1_SIZE = 40;
static_assert(sizeof(IEC104CommandStatus) == COMMAND_STATUS_V1_SIZE,
              "IEC104CommandStatus changed: append fields, keep the first version's");

}  // namespace

int iec104_command_status(int index, IEC104CommandStatus* out) {
    if (out == nullptr || out->size < COMMAND_STATUS_V1_SIZE || index < 0 ||
        static_cast<std::size_t>(index) >= MAX_TAGS)
        return -1;
    const std::shared_ptr<TagConfig> tag = g_tagIndex.at(static_cast<std::size_t>(index));
    if (!tag || tag->commandType == 0) return -1;
    const std::shared_ptr<CommandTracker> tracker = tag->commandTracker();
    CommandTracker::Status s;
    if (!tracker || !tracker->status(tag->commandSlot, s)) return -1;
    IEC104CommandStatus full{};
    full.index = index;
    full.state = static_cast<int32_t>(s.state);
    full.ioa = s.ioa;
    full.value = s.value;
    full.changed_ms = s.changedAtMs;
    full.type_id = s.typeId;
    full.cause = s.cause;
    full.negative = s.negative ? 1 : 0;
    const uint32_t filled = out->size < sizeof full ? out->size : static_cast<uint32_t>(sizeof full);
    std::memcpy(static_cast<void*>(out), &full, filled);
    out->size = filled;
    return 0;
}

bool writeCommandTag(int hostIndex, double value) {
    if (hostIndex < 0 || static_cast<std::size_t>(hostIndex) >= MAX_TAGS) return true;
    const std::shared_ptr<TagConfig> tag = g_tagIndex.at(static_cast<std::size_t>(hostIndex));
    if (!tag || tag->commandType == 0) return true;
    if (g_standby.standby()) {
        // The partner host is the one in control; nothing is sent from here.
        char line[512];
        const int n = std::snprintf(line, sizeof line,
                                    "Write Tag Fail: %s value %.10g: the driver is in standby, commands go through "
                                    "the active host\n",
                                    tag->name.c_str(), value);
        if (n > 0) std::fwrite(line, 1, std::min(static_cast<std::size_t>(n), sizeof line - 1), stderr);
        std::fflush(stderr);
        return false;
    }
    const std::shared_ptr<CommandTracker> tracker = tag->commandTracker();
    // Not given its command life yet: the driver is still starting, no link is up.
    const CommandTracker::Submit result =
        tracker ? tracker->submit(tag->commandSlot, value, std::chrono::steady_clock::now(),
                                  std::chrono::system_clock::now())
                : CommandTracker::Submit::NotInDataTransfer;
    if (result == CommandTracker::Submit::Queued) return true;
    // One line in one write, so lines of several host threads never mix.
    char line[512];
    const int n = std::snprintf(line, sizeof line, "Write Tag Fail: %s value %.10g: %s\n", tag->name.c_str(), value,
                                CommandTracker::reasonText(result));
    if (n > 0) std::fwrite(line, 1, std::min(static_cast<std::size_t>(n), sizeof line - 1), stderr);
    std::fflush(stderr);
    return false;
}
