/*
 * Builds a text key from the minimum version and each file's path and stamp, and looks it up in a
 * process-wide map of weak pointers. One mutex covers both lookup and build, so threads asking at
 * once for the same files wait for the first and then share its context.
 */
#include "iec104/TlsContextCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <mutex>

#include "iec104/TlsContext.h"

namespace {

// What identifies a file's present contents, as text; false when it cannot
// be opened for reading (TlsContext::create then says why).
bool stamp(const std::string& path, std::string& key) {
    // The zero octet keeps neighbouring paths apart: "ab", "c" and "a", "bc" give different keys.
    key += '\0';
    key += path;
    if (path.empty()) return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok) return false;
    key += '\0';
    for (const long long n : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                              static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                              static_cast<long long>(st.st_ctim.tv_nsec)}) {
        key += std::to_string(n);
        key += ' ';
    }
    return true;
}

std::mutex cacheMutex;
std::map<std::string, std::weak_ptr<const TlsContext>> cache;

}  // namespace

std::shared_ptr<const TlsContext> TlsContextCache::get(const TlsConfig& config, std::string& error) {
    std::string key = config.minVersion;
    bool stamped = true;
    for (const std::string* path : {&config.caFile, &config.certFile, &config.keyFile, &config.crlFile})
        stamped = stamp(*path, key) && stamped;
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Contexts no connection holds any more are forgotten.
    for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
    // Without a full stamp the map is neither searched nor filled.
    if (stamped) {
        const auto found = cache.find(key);
        if (found != cache.end())
            if (std::shared_ptr<const TlsContext> shared = found->second.lock()) return shared;
    }
    // The stamps are older than this load: if a file is replaced in between, the next call's key
    // differs and builds anew.
    std::shared_ptr<const TlsContext> made = TlsContext::create(config, error);
    if (made && stamped) cache[key] = made;
    return made;
}
