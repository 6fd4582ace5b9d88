// Loads the plug-in the way a host does: dlopen, then the plain-named entry
// points; the driver is used only through IDDriver*.
#pragma once

#include <dlfcn.h>

#include <string>

#include "IEC104MasterPlugin.h"

// Opens the plug-in in the constructor, looks up its entry points by name and keeps them as plain
// function pointers until the destructor closes the library. Callers check loaded() before calling
// through a pointer, and destroy their drivers while this object still exists, because the code
// behind the pointers goes with it.
class PluginHost {
public:
    using CreateFn = IDDriver* (*)();
    using DestroyFn = void (*)(IDDriver*);
    using ResetFn = void (*)(IDDriver*);
    using ReadByIndexFn = bool (*)(std::size_t, ExternTagData&);

    explicit PluginHost(const std::string& path = IEC104_PLUGIN_PATH) {
        // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than at a later
        // call.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            error_ = dlerror();
            return;
        }
        create = reinterpret_cast<CreateFn>(dlsym(handle_, "create"));
        destroy = reinterpret_cast<DestroyFn>(dlsym(handle_, "destroy"));
        resetDriver = reinterpret_cast<ResetFn>(dlsym(handle_, "resetDriver"));
        // This function is looked up under its C++ mangled name, where m stands for unsigned long,
        // so a changed parameter type changes the string.
        readTagDataByIndex =
            reinterpret_cast<ReadByIndexFn>(dlsym(handle_, "_Z22read_tag_data_by_indexmR13ExternTagData"));
    }
    ~PluginHost() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    bool loaded() const { return handle_ != nullptr && create && destroy && resetDriver && readTagDataByIndex; }
    const std::string& error() const { return error_; }
    // Any other exported symbol (the iec104_* functions), null when absent.
    void* symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    ResetFn resetDriver = nullptr;
    ReadByIndexFn readTagDataByIndex = nullptr;

private:
    void* handle_ = nullptr;
    std::string error_;
};
