// The configuration parser on arbitrary file contents. The input is written
// to an in-memory file and parsed by its /proc path, exactly as the driver's
// start parses the file a host names.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "IEC104MasterPlugin.h"
#include "config/MasterConfigParser.h"
#include "tags/TagIndex.h"

namespace {

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    g_fd = memfd_create("iec104-fuzz-config", 0);
    if (g_fd < 0) {
        std::perror("memfd_create");
        return 0;
    }
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (g_fd < 0) return 0;
    if (ftruncate(g_fd, 0) != 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    std::shared_ptr<MasterConfig> config = MasterConfigParser::parseFromFile(g_path);
    // A parse that succeeded has published its tags; reading them back runs
    // the host's path over whatever the file produced.
    if (config) {
        ExternTagData d;
        for (std::size_t i = 0; i < 16; ++i) g_tagIndex.read(i, d);
    }
    fuzz::drainLog();
    return 0;
}
