// A host as an integrator writes one: load the plug-in, create a driver,
// start it, read a tag, stop, destroy. Exit 0 when every step behaves.
// Usage: host PLUGIN CONFIG   (PLUGIN defaults to the path CMake found)
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "IEC104MasterPlugin.h"

namespace {
int fail(const char* what) {
    std::fprintf(stderr, "host: %s\n", what);
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
#ifdef PLUGIN_PATH
    std::string plugin = PLUGIN_PATH;
#else
    std::string plugin;
#endif
    if (argc > 2) plugin = argv[1];
    const char* config = argc > 2 ? argv[2] : (argc > 1 ? argv[1] : nullptr);
    if (plugin.empty() || config == nullptr) return fail("usage: host [PLUGIN] CONFIG");

    void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return fail(dlerror());
    auto create = reinterpret_cast<IDDriver* (*)()>(dlsym(lib, "create"));
    auto destroy = reinterpret_cast<void (*)(IDDriver*)>(dlsym(lib, "destroy"));
    if (create == nullptr || destroy == nullptr) return fail("no create/destroy");

    IDDriver* driver = create();
    if (driver == nullptr) return fail("create returned null");
    if (!driver->start(config)) return fail("start rejected the configuration");
    if (driver->status() != "Running") return fail("status is not Running after start");
    ExternTagData data{};
    if (driver->readTag(0, &data) != 0) return fail("readTag(0) failed");
    if (driver->readTag(-1, &data) != -1) return fail("readTag(-1) did not fail");
    driver->stop();
    if (driver->status() != "Stopped") return fail("status is not Stopped after stop");
    destroy(driver);
    std::printf("host: ok\n");
    return 0;
}
