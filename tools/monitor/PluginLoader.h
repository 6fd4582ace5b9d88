// Loads an IDDriver plug-in the way any host does: dlopen and the three
// plain-named entry points; the driver is then used only through IDDriver*.
#pragma once

#include <string>
#include <vector>

#include "IEC104MasterPlugin.h"

class PluginLoader {
public:
    using CreateFn = IDDriver* (*)();
    using DestroyFn = void (*)(IDDriver*);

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

private:
    bool open(const std::string& path, std::string& error);
    std::string loadedPath_;
};
