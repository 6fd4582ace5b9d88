// The iec104_* functions: what the host can see besides tag values.
#include <cstring>

#include "IEC104MasterPlugin.h"
#include "config/TagTypeNames.h"
#include "iec104/ConnectionRegistry.h"
#include "iec104/PathRegistry.h"
#include "iec104/StandbySwitch.h"
#include "iec104/Version.h"
#include "tags/TagIndex.h"

namespace {

// The sizes of the records' first versions: a caller must offer at least
// these. Later versions only append fields, so these constants never change.
constexpr uint32_t TAG_INFO_V1_SIZE = 284;
constexpr uint32_t CONNECTION_STATUS_V1_SIZE = 536;
static_assert(sizeof(IEC104TagInfo) == TAG_INFO_V1_SIZE,
              "IEC104TagInfo changed: append fields, keep the first version's");
static_assert(sizeof(IEC104ConnectionStatus) == CONNECTION_STATUS_V1_SIZE,
              "IEC104ConnectionStatus changed: append fields, keep the first version's");

// Cuts the text to N - 1 octets and zeroes the rest of the field, so the result is terminated and
// carries no leftovers. With N = 8, a ten-character name keeps seven characters.
template <std::size_t N>
void copyText(char (&field)[N], const char* text, std::size_t length) {
    const std::size_t n = length < N - 1 ? length : N - 1;
    std::memcpy(field, text, n);
    std::memset(field + n, 0, N - n);
}

// Hands the caller at most out->size octets of `full` and says how many.
template <typename Record>
void deliver(const Record& full, Record* out) {
    // Callers have already refused a size below the first version, so at least that much is
    // delivered. A caller offering 300 octets for the 284-octet tag record gets 284 and reads 284
    // back.
    const uint32_t filled = out->size < sizeof(Record) ? out->size : static_cast<uint32_t>(sizeof(Record));
    std::memcpy(static_cast<void*>(out), &full, filled);
    // Written last, because the copy has just replaced the caller's size.
    out->size = filled;
}

}  // namespace

extern "C" {

const char* iec104_version(void) { return IEC104_VERSION; }

// Capped at the limit iec104_tag_info applies, so no index below the count fails its range check.
int iec104_tag_count(void) {
    const std::size_t size = g_tagIndex.size();
    return static_cast<int>(size < MAX_TAGS ? size : MAX_TAGS);
}

int iec104_tag_info(int index, IEC104TagInfo* out) {
    if (out == nullptr || out->size < TAG_INFO_V1_SIZE || index < 0 || static_cast<std::size_t>(index) >= MAX_TAGS)
        return -1;
    const std::shared_ptr<TagConfig> tag = g_tagIndex.at(static_cast<std::size_t>(index));
    if (!tag) return -1;
    // Starts zeroed, so a tag without an owner goes out with an empty connection name.
    IEC104TagInfo full{};
    full.index = index;
    copyText(full.name, tag->name.data(), tag->name.size());
    if (tag->owner) {
        copyText(full.connection, tag->owner->connection.data(), tag->owner->connection.size());
        full.master_id = tag->owner->masterId;
    }
    full.ioa = tag->ioa;
    const char* type = tagTypeName(tag->type);
    copyText(full.type, type, std::strlen(type));
    // Zero marks a tag that takes no commands, the same test writeCommandTag uses.
    full.is_command = tag->commandType != 0 ? 1 : 0;
    full.command_type = tag->commandType;
    deliver(full, out);
    return 0;
}

int iec104_connection_count(void) { return g_connectionRegistry.count(); }

int iec104_connection_status(int index, IEC104ConnectionStatus* out) {
    if (out == nullptr || out->size < CONNECTION_STATUS_V1_SIZE) return -1;
    IEC104ConnectionStatus full{};
    // The registry fills a local record, so a failed lookup leaves the caller's untouched.
    if (!g_connectionRegistry.fill(index, full)) return -1;
    full.index = index;
    deliver(full, out);
    return 0;
}
}

extern "C" {

int iec104_set_standby(int standby) {
    if (standby != 0 && standby != 1) return -1;
    g_standby.set(standby == 1);
    return 0;
}

int iec104_standby(void) { return g_standby.standby() ? 1 : 0; }
}

namespace {
constexpr uint32_t PATH_STATUS_V1_SIZE = 400;
static_assert(sizeof(IEC104PathStatus) == PATH_STATUS_V1_SIZE,
              "IEC104PathStatus changed: append fields, keep the first version's");
}  // namespace

extern "C" {

int iec104_path_count(int connection) { return g_pathRegistry.count(connection); }

int iec104_path_status(int connection, int path, IEC104PathStatus* out) {
    if (out == nullptr || out->size < PATH_STATUS_V1_SIZE) return -1;
    IEC104ConnectionStatus s{};
    s.size = sizeof s;
    if (!g_pathRegistry.fill(connection, path, s)) return -1;
    IEC104PathStatus full{};
    full.connection = connection;
    full.path = path;
    full.role = s.state == IEC104_STATE_DATA_TRANSFER ? IEC104_PATH_ACTIVE
                : s.state == IEC104_STATE_CONNECTED   ? IEC104_PATH_STANDBY
                                                      : IEC104_PATH_DOWN;
    std::memcpy(full.address, s.address, sizeof full.address);
    full.port = s.port;
    full.since_ms = s.state_since_ms;
    full.connections_made = s.connections_made;
    full.links_lost = s.links_lost;
    full.i_frames_received = s.i_frames_received;
    full.i_frames_sent = s.i_frames_sent;
    full.t1_expiries = s.t1_expiries;
    full.last_error_ms = s.last_error_ms;
    std::memcpy(full.last_error, s.last_error, sizeof full.last_error);
    deliver(full, out);
    return 0;
}
}
