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
