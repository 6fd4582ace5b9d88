/*
 * Finds the driver library, loads it and fills the public function pointers. load() takes an
 * explicit path as it is or walks defaultCandidates(); open() does the work for one file, first
 * the entry points, then the information functions. The pointers are usable only after load() has
 * returned true, and optional ones need a null test even then.
 */
#include "PluginLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

const char* const PLUGIN_FILE = "libIEC60870_5_104_Master_Driver.so";

// The folder of the running executable, with a trailing slash; empty if unknown.
std::string programDir() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::vector<std::string> PluginLoader::defaultCandidates() {
    std::vector<std::string> out;
    std::string dir = programDir();
    if (!dir.empty()) {
        out.push_back(dir + PLUGIN_FILE);
#ifdef IEC104_MONITOR_LIBDIR_FROM_BINDIR
        out.push_back(dir + IEC104_MONITOR_LIBDIR_FROM_BINDIR "/" + PLUGIN_FILE);
#endif
    }
    out.push_back(PLUGIN_FILE);
    return out;
}

bool PluginLoader::open(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here, with a message, and not at some later call;
    // RTLD_LOCAL keeps the plug-in's symbols out of the lookup for libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why ? why : ("cannot load " + path);
        return false;
    }
    create = reinterpret_cast<CreateFn>(dlsym(handle, "create"));
    destroy = reinterpret_cast<DestroyFn>(dlsym(handle, "destroy"));
    if (create == nullptr || destroy == nullptr) {
        error = path + " is not an IDDriver plug-in (no create/destroy entry points)";
        create = nullptr;
        destroy = nullptr;
        dlclose(handle);
        return false;
    }
    // A symbol that is not found gives null and no error at this point. The check below insists on
    // five of these; the command, event, standby and path functions may stay null, which is how
    // callers recognise a plug-in without that feature.
    version = reinterpret_cast<VersionFn>(dlsym(handle, "iec104_version"));
    tagCount = reinterpret_cast<CountFn>(dlsym(handle, "iec104_tag_count"));
    tagInfo = reinterpret_cast<TagInfoFn>(dlsym(handle, "iec104_tag_info"));
    connectionCount = reinterpret_cast<CountFn>(dlsym(handle, "iec104_connection_count"));
    connectionStatus = reinterpret_cast<ConnectionStatusFn>(dlsym(handle, "iec104_connection_status"));
    commandStatus = reinterpret_cast<CommandStatusFn>(dlsym(handle, "iec104_command_status"));
    eventsOpen = reinterpret_cast<decltype(eventsOpen)>(dlsym(handle, "iec104_events_open"));
    eventsClose = reinterpret_cast<decltype(eventsClose)>(dlsym(handle, "iec104_events_close"));
    eventsCursor = reinterpret_cast<decltype(eventsCursor)>(dlsym(handle, "iec104_events_cursor"));
    eventsRead = reinterpret_cast<decltype(eventsRead)>(dlsym(handle, "iec104_events_read"));
    setStandby = reinterpret_cast<SetStandbyFn>(dlsym(handle, "iec104_set_standby"));
    standby = reinterpret_cast<CountFn>(dlsym(handle, "iec104_standby"));
    pathCount = reinterpret_cast<decltype(pathCount)>(dlsym(handle, "iec104_path_count"));
    pathStatus = reinterpret_cast<decltype(pathStatus)>(dlsym(handle, "iec104_path_status"));
    if (!version || !tagCount || !tagInfo || !connectionCount || !connectionStatus) {
        // The tag names come from the driver itself; without them rows could not be named.
        error = path + " has no iec104_tag_info/iec104_connection_status (a plug-in older than this monitor)";
        create = nullptr;
        destroy = nullptr;
        dlclose(handle);
        return false;
    }
    // The file the loader actually chose, also for a bare name.
    Dl_info info{};
    loadedPath_ = dladdr(reinterpret_cast<void*>(create), &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : path;
    return true;
}

bool PluginLoader::load(const std::string& path, std::string& error) {
    if (!path.empty()) return open(path, error);
    std::string tried;
    for (const std::string& candidate : defaultCandidates()) {
        // dlopen searches the loader's own paths only for a name without a slash, so the existence
        // check cannot be applied to a bare name.
        bool bareName = candidate.find('/') == std::string::npos;
        // Files that do not exist are passed over quietly; a file that exists
        // but does not load is an error worth reporting as it is.
        if (!bareName && access(candidate.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + candidate;
            continue;
        }
        std::string why;
        char resolved[PATH_MAX];
        // Resolving the path removes symbolic links and ".." parts before loading; if that fails,
        // the candidate is tried as written.
        if (!bareName && realpath(candidate.c_str(), resolved) != nullptr) {
            if (open(resolved, why)) return true;
        } else if (open(candidate, why)) {
            return true;
        }
        // Stops the search at a file that exists but fails to load, so that another copy further
        // down the list is not used in its place unnoticed. For the bare name the reason is added
        // to `tried` and becomes part of the final message.
        if (!bareName) {
            error = why;
            return false;
        }
        tried += (tried.empty() ? "" : ", ") + candidate + " (" + why + ")";
    }
    error = "plug-in not found; tried " + tried + "; give its path with --plugin";
    return false;
}
