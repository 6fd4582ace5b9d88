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
    IEC104_COMMAND_TIMED_OUT = 6,   // no confirmation within the tag's CommandTimeout; no execute left
    IEC104_COMMAND_CANCELLED = 7,   // the link went down or the driver stopped before an execute left
    // The execute had left for the outstation, but neither its confirmation
    // nor a refusal came before the timeout, the link loss or the stop: the
    // outstation may or may not have executed it. Never sent again.
    IEC104_COMMAND_OUTCOME_UNKNOWN = 8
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

// ---------------------------------------------------------------------------
// The sequence of events: every object the outstations send, every change of
// a link's data transfer and every step of a command, one record each, in
// one order, beside the latest values that readTag serves (which the stream
// leaves exactly as they are). Nothing is recorded until a host opens the
// stream; a host that never does pays nothing.
//
// The stream is a ring with room for at least `capacity` records in the
// driver, written by the connection threads, which never wait for a reader. Every record has a
// sequence number, 1 for the first record after the opening, one more for
// each next record. A reader keeps a cursor of its own (any number of
// readers, each sees every record in the same order); a reader that falls
// further behind than the ring holds gets one IEC104_EVENT_GAP record telling
// exactly how many records it missed, and the records after them. The
// objects of one ASDU are consecutive records, in the order of the ASDU;
// the records of one connection are in the order its outstation sent them;
// across connections, in the order they were received.
//
// The stream is the process's, independent of start/stop: open it before or
// after start. Records carry the connection index (file order, as
// iec104_connection_status) and the host index (as readTag) of the run that
// received them.
// ---------------------------------------------------------------------------

// Record kinds.
enum {
    IEC104_EVENT_VALUE = 1,    // one information object (monitoring direction)
    IEC104_EVENT_LINK = 2,     // a connection's data transfer began or ended: code is IEC104_LINK_*
    IEC104_EVENT_COMMAND = 3,  // a step of a command: code is IEC104_COMMAND_*
    IEC104_EVENT_GAP = 4       // `missed` records, from `seq` on, were overwritten before this reader read them
};

// Link record codes.
enum {
    IEC104_LINK_DATA_TRANSFER_STARTED = 1,  // STARTDT confirmed; the interrogation follows
    IEC104_LINK_LOST = 2,                   // a link in data transfer closed: its tags are now NT
    IEC104_LINK_DATA_TRANSFER_STOPPED = 3   // STOPDT confirmed, the connection stays open
};

// One record. 64 octets.
struct IEC104Event {
    uint32_t size;         // out: octets filled (see iec104_events_read)
    uint8_t kind;          // IEC104_EVENT_*
    uint8_t code;          // link: IEC104_LINK_*; command: IEC104_COMMAND_*; value and gap: 0
    uint8_t type_id;       // value: the ASDU's type identification; command: the command's type
    uint8_t cot;           // value: cause of transmission; command: cause of the reply (0 = none)
    uint64_t seq;          // sequence number; for a gap the first one missed
    int32_t host_index;    // value and command: the tag's host index, -1 for an object no tag has; else -1
    int32_t connection;    // connection index; -1 for a gap
    uint32_t ioa;          // value and command: information object address; else 0
    uint8_t quality;       // value: quality bits as readTag reports them; link lost: NT (0x40)
    uint8_t has_time_tag;  // 1: the object carried a time tag
    uint8_t time_invalid;  // 1: that time tag was not valid (IV set or a field out of range): no time_tag_ms
    uint8_t negative;      // command: 1 when the reply had the P/N bit set
    double value;          // value: the object's value as readTag reports it; command: the commanded value
    int64_t time_tag_ms;   // the time tag, ms since the Unix epoch (UTC); 0 without a valid one
    int64_t arrival_ms;    // when the driver received or did it, ms since the Unix epoch (UTC)
    uint64_t missed;       // gap: the number of records missed; else 0
};

// A reader's place in the stream, kept by the reader.
struct IEC104EventCursor {
    uint32_t size;     // in: sizeof(IEC104EventCursor)
    uint32_t reserved; // the driver's: where in the ring `next` is; kept as it is
    uint64_t stream;   // the opening the cursor belongs to
    uint64_t next;     // the sequence number of the next record to read
};

enum {
    IEC104_EVENTS_MIN_CAPACITY = 1024,
    IEC104_EVENTS_MAX_CAPACITY = 4194304,
    IEC104_EVENTS_FROM_OLDEST = 0,  // a new cursor starts at the oldest record the ring still holds
    IEC104_EVENTS_FROM_NEXT = 1     // ... at the next record to be written
};

extern "C" {
// Opens the stream with room for `capacity` records (rounded up to a power
// of two within MIN..MAX_CAPACITY; 64 octets each, and the objects of one
// ASDU share their room, 16 or 24 octets an object, so the ring holds more of
// them) and returns the capacity in use. When the stream is open already it stays as it is: the call
// counts one more opener and returns the capacity in use. -1 when the
// memory cannot be had.
IEC104_API int iec104_events_open(uint32_t capacity);
// One opener less; the last close discards the ring and every cursor of it.
// 0, or -1 when the stream is not open.
IEC104_API int iec104_events_close(void);
// Points `cursor` at the oldest record held (IEC104_EVENTS_FROM_OLDEST) or
// at the next to come (IEC104_EVENTS_FROM_NEXT). -1 for a null cursor, a bad
// size or `from`, or a closed stream.
IEC104_API int iec104_events_cursor(struct IEC104EventCursor* cursor, int from);
// Copies up to `max` records, oldest first, from the cursor on, and moves
// the cursor past them; returns their number (0: nothing new). The host
// sets records[0].size to sizeof(IEC104Event): every element of the array
// has that size, and each record filled gets size = the octets filled. It
// never waits: a record still being written ends the read, and the next
// read begins with it. -1 for a null argument, max < 0, a bad size, a
// closed stream or a cursor of an earlier opening.
IEC104_API int iec104_events_read(struct IEC104EventCursor* cursor, struct IEC104Event* records, int max);
}

// ---------------------------------------------------------------------------
// Hot standby of a pair of hosts. In standby every connection is established
// and supervised (TESTFR) but stays stopped: no STARTDT, no interrogation, no
// clock synchronisation, and writeTag refuses commands (with a line saying
// why). Made active, every connection sends STARTDT act and interrogates on
// its confirmation; going back to standby sends STOPDT act and marks the
// values not topical. The state belongs to the process: it may be set before
// `start` (a driver started in standby never sends STARTDT) and stays across
// stops and restarts. Which host of the pair is active is decided outside
// the driver (an arbiter such as keepalived); the default is active.
// ---------------------------------------------------------------------------

extern "C" {
// 1: standby, 0: active. Returns 0, or -1 for any other value.
IEC104_API int iec104_set_standby(int standby);
// 1 while in standby, 0 while active.
IEC104_API int iec104_standby(void);
}

// ---------------------------------------------------------------------------
// Redundant paths to an outstation: a <MasterConnection> whose <Network> has
// <Redundant IpAddress="..." Port="..."/> elements has one path per address
// (the first is <IpAddress>/<Port>), each a TCP connection of its own, all
// established and supervised, exactly one in data transfer. Every connection
// has at least one path; the same rules as for the records above apply.
// ---------------------------------------------------------------------------

// What a path does now.
enum {
    IEC104_PATH_DOWN = 0,     // not connected (connecting, or waiting to connect again)
    IEC104_PATH_STANDBY = 1,  // established and supervised, stopped
    IEC104_PATH_ACTIVE = 2    // in data transfer
};

struct IEC104PathStatus {
    uint32_t size;                       // in: sizeof(IEC104PathStatus); out: octets filled
    int32_t connection;                  // the connection index asked for (file order)
    int32_t path;                        // the path asked for: 0 <IpAddress>/<Port>, 1.. the <Redundant> ones
    int32_t role;                        // IEC104_PATH_*
    char address[IEC104_ADDRESS_SIZE];   // the path's address as written
    uint32_t port;
    int64_t since_ms;                    // when the role began, ms since the Unix epoch (UTC)
    uint64_t connections_made;           // TCP connections established on this path
    uint64_t links_lost;                 // established connections of this path that ended
    uint64_t i_frames_received;
    uint64_t i_frames_sent;
    uint64_t t1_expiries;
    int64_t last_error_ms;               // 0 = never
    char last_error[IEC104_ERROR_TEXT_SIZE];
};

extern "C" {
// The number of paths of connection `connection` (1 without <Redundant>); -1 when there is none.
IEC104_API int iec104_path_count(int connection);
// The status of path `path` of connection `connection`.
IEC104_API int iec104_path_status(int connection, int path, struct IEC104PathStatus* out);
}
