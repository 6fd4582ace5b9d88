// Loads an IDDriver plug-in the way any host does: dlopen, the plain-named
// entry points and the iec104_* information functions; the driver is then
// used only through IDDriver* and those functions.
#pragma once

#include <string>
#include <vector>

#include "IEC104MasterPlugin.h"

class PluginLoader {
public:
    using CreateFn = IDDriver* (*)();
    using DestroyFn = void (*)(IDDriver*);
    using VersionFn = const char* (*)();
    using CountFn = int (*)();
    using TagInfoFn = int (*)(int, IEC104TagInfo*);
    using ConnectionStatusFn = int (*)(int, IEC104ConnectionStatus*);
    using CommandStatusFn = int (*)(int, IEC104CommandStatus*);
    using SetStandbyFn = int (*)(int);

    PluginLoader() = default;
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;
    // The library stays loaded for the life of the process: a driver's
    // threads may not outlive it, and unloading buys a monitor nothing.
    ~PluginLoader() = default;

    // Loads `path`, or the default plug-in when `path` is empty (see
    // defaultCandidates). false with one line in `error` (naming what was tried).
    bool load(const std::string& path, std::string& error);

    // Where the default plug-in is looked for, in order: beside this program
    // (the build tree), the installed library folder relative to it, and
    // finally the bare file name for the dynamic loader's own search.
    static std::vector<std::string> defaultCandidates();

    // Full path of the loaded file.
    const std::string& loadedPath() const { return loadedPath_; }
    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    VersionFn version = nullptr;
    CountFn tagCount = nullptr;
    TagInfoFn tagInfo = nullptr;
    CountFn connectionCount = nullptr;
    ConnectionStatusFn connectionStatus = nullptr;
    CommandStatusFn commandStatus = nullptr;  // null for a plug-in without commands
    // The event stream; all null for a plug-in without one.
    int (*eventsOpen)(uint32_t) = nullptr;
    int (*eventsClose)() = nullptr;
    int (*eventsCursor)(IEC104EventCursor*, int) = nullptr;
    int (*eventsRead)(IEC104EventCursor*, IEC104Event*, int) = nullptr;
    SetStandbyFn setStandby = nullptr;        // null for a plug-in without hot standby
    CountFn standby = nullptr;
    int (*pathCount)(int) = nullptr;  // null for a plug-in without redundant paths
    int (*pathStatus)(int, int, IEC104PathStatus*) = nullptr;

private:
    bool open(const std::string& path, std::string& error);
    std::string loadedPath_;
};
