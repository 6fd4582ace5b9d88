// Host-facing interface of libIEC60870_5_104_Master_Driver.so.
//
// A host loads the library with dlopen, looks up `create`, `destroy` and
// `resetDriver` (plain C symbol names) and talks to the driver only through
// the IDDriver pointer that `create` returns. Tag values are read by host
// index, a position 0..n-1 in the document order of the accepted <Tag>
// elements of the configuration the driver was last started with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define IEC104_API __attribute__((visibility("default")))
#else
#define IEC104_API
#endif

// One tag value as the host sees it. The layout is part of the ABI.
struct ExternTagData {
    double value;       // offset 0
    uint8_t quality;    // offset 8: quality bits of the last update (IV 0x80, NT 0x40, SB 0x20, BL 0x10, OV 0x01)
    int64_t timestamp;  // offset 16: time of the last update, ms since the Unix epoch (UTC); 0 = never
};

static_assert(offsetof(ExternTagData, value) == 0, "ExternTagData::value must be at offset 0");
static_assert(offsetof(ExternTagData, quality) == 8, "ExternTagData::quality must be at offset 8");
static_assert(offsetof(ExternTagData, timestamp) == 16, "ExternTagData::timestamp must be at offset 16");
static_assert(sizeof(ExternTagData) == 24, "ExternTagData must be 24 octets");

// The host's driver interface. The order of the virtual operations is the
// host's vtable layout and must not change.
class IEC104_API IDDriver {
public:
    IDDriver() = default;
    virtual ~IDDriver() {}
    // Parses the XML file and starts one connection per outstation.
    // true: started (or already running); false: the file was rejected.
    virtual bool start(const std::string& configPath) = 0;
    // Stops every connection; blocks until they have ended. No-op when stopped.
    virtual void stop() = 0;
    // Same as stop(); always true. Call start() again to resume.
    virtual bool restart() = 0;
    // "Running" or "Stopped". Lock-free; callable from any thread.
    virtual std::string status() = 0;
    // Prints the hot-reload lines; changes no state; always true.
    virtual bool onHotReload() = 0;
    // Copies the tag at host index `index` into *data.
    // 0 on success; -1 for a null record or an index out of range.
    virtual int readTag(int index, ExternTagData* data) = 0;
    // On a command tag (Command attribute): queues the command on its
    // connection; false, with one line on standard error, when the link is
    // not in data transfer, a command for the tag is still pending or the
    // value is not valid for the command type. On any other tag: accepted
    // and ignored, true.
    virtual bool writeTag(int index, double value) = 0;
};

extern "C" {
// Allocates a stopped driver.
IEC104_API IDDriver* create();
// Stops (if needed) and deletes the driver; null is ignored.
IEC104_API void destroy(IDDriver* driver);
// stop() followed by onHotReload(); null is ignored.
IEC104_API void resetDriver(IDDriver* driver);
}

class TagManager;

// Tag access by host index (C++ linkage; declare exactly with these types).
// false / 0.0 / no effect for an index outside the current table or >= 10000.
IEC104_API bool read_tag_data_by_index(std::size_t index, ExternTagData& data);
IEC104_API double read_tag_by_index_direct(std::size_t index);
IEC104_API void write_tag_by_index_direct(std::size_t index, double value);

// Tag access by position within one connection's tag table.
IEC104_API double readTagByIndex(TagManager& manager, std::size_t index);
IEC104_API void writeTagByIndex(TagManager& manager, std::size_t index, double value);
IEC104_API double read_tag_by_index(TagManager* manager, std::size_t index);
IEC104_API void write_tag_by_index(TagManager* manager, std::size_t index, double value);

// ---------------------------------------------------------------------------
// What the host can see: the driver's version, the tag directory and the
// state of each connection. C linkage, prefix iec104_, in addition to the
// entry points above.
//
// Every record begins with `size`: the caller sets it to sizeof the record as
// its header declares it. The driver fills at most that many octets, so a
// host built against this header keeps working with a later driver that has
// appended fields, and a later host can tell which fields an older driver
// filled from `size` on return (the driver writes the size it filled). A
// size smaller than the record's first version is refused.
//
// Text fields are NUL-terminated, cut to their array, and owned by the
// record: nothing is allocated that the host must free.
//
// All functions may be called from any thread at any time, also while the
// driver starts, stops or restarts; they take no lock of the driver object,
// print nothing and return 0 on success, -1 for a null record, a bad size or
// an index that does not exist (now).
// ---------------------------------------------------------------------------

enum {
    IEC104_NAME_SIZE = 128,       // tag and connection names
    IEC104_TYPE_SIZE = 8,         // Type text: "DI", "DIS", "DO", "DO_S", "AI", "AIS", "FI", "DPI", "AI11"
    IEC104_ADDRESS_SIZE = 64,     // IpAddress as written in the configuration
    IEC104_ERROR_TEXT_SIZE = 256  // last error of a connection
};

// One host index of the tag table the driver was last started with.
struct IEC104TagInfo {
    uint32_t size;                       // in: sizeof(IEC104TagInfo); out: octets filled
    int32_t index;                       // the host index asked for
    char name[IEC104_NAME_SIZE];         // Name attribute
    char connection[IEC104_NAME_SIZE];   // name of the MasterConnection the tag belongs to
    int32_t master_id;                   // masterId of that connection
    uint32_t ioa;                        // information object address
    char type[IEC104_TYPE_SIZE];         // Type as the driver understood it (an unknown Type reads "DI")
    uint8_t is_command;                  // 1: a command tag (written with writeTag), 0: a monitored value
    uint8_t command_type;                // the command's type identification, 0 for a monitored value
    uint8_t reserved[2];
};

// Link states of one connection, in the order a connection goes through them.
enum {
    IEC104_STATE_NOT_STARTED = 0,    // no connection thread (not yet, or the run is stopping)
    IEC104_STATE_CONNECTING = 1,     // connecting, or waiting to connect again
    IEC104_STATE_CONNECTED = 2,      // TCP up, data transfer not (yet) confirmed
    IEC104_STATE_DATA_TRANSFER = 3   // STARTDT confirmed: values flow
};

// One connection of the running configuration.
struct IEC104ConnectionStatus {
    uint32_t size;                         // in: sizeof(IEC104ConnectionStatus); out: octets filled
    int32_t index;                         // the connection index asked for (file order)
    char name[IEC104_NAME_SIZE];           // MasterConnection name
    char address[IEC104_ADDRESS_SIZE];     // IpAddress
    uint32_t port;                         // Port
    int32_t master_id;                     // masterId
    uint32_t common_address;               // SlaveAddress
    int32_t state;                         // IEC104_STATE_*
    int64_t state_since_ms;                // when the state last changed, ms since the Unix epoch (UTC)
    uint64_t connections_made;             // TCP connections established
    uint64_t links_lost;                   // established connections that ended while the driver ran
    uint64_t i_frames_received;
    uint64_t i_frames_sent;
    uint64_t sequence_errors;              // connections closed for a wrong send or receive sequence number
    uint64_t t1_expiries;                  // connections closed because t1 expired
    int64_t last_error_ms;                 // when last_error was recorded, ms since the Unix epoch; 0 = never
    char last_error[IEC104_ERROR_TEXT_SIZE];  // the last error of this connection, "" = none
};

extern "C" {
// The driver's version, e.g. "0.2.0". Static text, never null.
IEC104_API const char* iec104_version(void);
// The number of host indices of the current tag table (0 before the first
// successful start; the table stays after a stop, like the values).
IEC104_API int iec104_tag_count(void);
// Describes host index `index`.
IEC104_API int iec104_tag_info(int index, struct IEC104TagInfo* out);
// The number of connections of the running configuration: from a
// successful start until its stop has returned; 0 between runs.
IEC104_API int iec104_connection_count(void);
// The status of connection `index` (0 .. count-1, file order) of the running configuration.
IEC104_API int iec104_connection_status(int index, struct IEC104ConnectionStatus* out);
}

// The life of the latest command writeTag sent for a command tag (a <Tag>
// with a Command attribute), in the order a command goes through them.
enum {
    IEC104_COMMAND_NONE = 0,        // no command sent for the tag yet
    IEC104_COMMAND_QUEUED = 1,      // select or execute queued, its confirmation awaited
    IEC104_COMMAND_SELECTED = 2,    // select confirmed, execute queued, its confirmation awaited
    IEC104_COMMAND_CONFIRMED = 3,   // positive activation confirmation of the execute
    IEC104_COMMAND_TERMINATED = 4,  // activation termination received
    IEC104_COMMAND_REFUSED = 5,     // negative confirmation, or cause 44..47
    IEC104_COMMAND_TIMED_OUT = 6,   // no confirmation within the tag's CommandTimeout
    IEC104_COMMAND_CANCELLED = 7    // the link went down while it was pending; never sent again
};

// One command tag's latest command.
struct IEC104CommandStatus {
    uint32_t size;        // in: sizeof(IEC104CommandStatus); out: octets filled
    int32_t index;        // the host index asked for
    int32_t state;        // IEC104_COMMAND_*
    uint32_t ioa;         // the command's address (CommandIOA)
    double value;         // the commanded value
    int64_t changed_ms;   // when the state last changed, ms since the Unix epoch (UTC); 0 = never
    uint8_t type_id;      // command type identification, 45..51 or 58..64
    uint8_t cause;        // cause of transmission of the last reply (7, 10, 44..47); 0 = none yet
    uint8_t negative;     // 1 when the last reply had the P/N bit set
    uint8_t reserved[5];
};

extern "C" {
// The command life of host index `index`; -1 also for a tag that is not a command tag.
IEC104_API int iec104_command_status(int index, struct IEC104CommandStatus* out);
}
