// Helpers of the fault, cycle and soak tests: counts of this process's
// descriptors, threads and memory, a collector of the logger's lines, and
// connections with their real thread against simulated outstations.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimServer.h"
#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/LiveThreads.h"
#include "tags/TagManager.h"

namespace fault {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Sanitizer runtimes keep freed memory in quarantine and shadow it: the
// resident size says nothing about the program there (LeakSanitizer checks leaks).
constexpr bool kMeasureRss = !kSanitized;

// Entries of a /proc directory of this process, without "." and "..".
inline int countEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the descriptor of the listing itself
}
inline int openDescriptors() { return countEntries("/proc/self/fd"); }
// Threads still leaving after their join are not counted (support/LiveThreads.h).
inline int threadCount() { return support::liveThreadCount(); }

// Resident set size in KiB (VmRSS of /proc/self/status).
inline long residentKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Takes the logger's messages out of its queue on a thread of its own while
// the logging thread is stopped, so a test can wait for a line and nothing
// floods standard output. Keeps the newest lines up to a bound.
class LogCollector {
public:
    static constexpr std::size_t KEEP = 200000;

    LogCollector() {
        Logger::shutdown();
        Logger::setLevel(Logger::DEBUG);
        thread_ = std::thread([this] {
            Logger::LogMessage m;
            while (!stop_.load()) {
                bool any = false;
                while (Logger::dequeue(m)) {
                    any = true;
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back(std::string(Logger::levelToStr(m.level)) + " " + m.text);
                    stamps_.push_back(m.timestamp);
                    if (lines_.size() > KEEP) {
                        lines_.pop_front();
                        stamps_.pop_front();
                    }
                }
                if (!any) std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~LogCollector() {
        stop_.store(true);
        thread_.join();
        Logger::LogMessage m;
        while (Logger::dequeue(m)) {
        }
    }
    LogCollector(const LogCollector&) = delete;
    LogCollector& operator=(const LogCollector&) = delete;

    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    // The time stamps of the lines containing `part`, in order: when the
    // driver acted, as it stamped its own lines.
    std::vector<std::chrono::system_clock::time_point> stamps(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::chrono::system_clock::time_point> out;
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(part) != std::string::npos) out.push_back(stamps_[i]);
        return out;
    }
    // Lines at INFO and above, for a failure message.
    std::string important() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const std::string& l : lines_)
            if (l.rfind("DEBUG", 0) != 0) out += "  | " + l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::deque<std::chrono::system_clock::time_point> stamps_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline SimPoint floatPoint(uint32_t ioa, double value) {
    SimPoint p;
    p.name = "p" + std::to_string(ioa);
    p.type = 13;
    p.ioa = ioa;
    p.value = value;
    return p;
}

// A tag table with one AI tag per address.
inline std::shared_ptr<TagManager> tagsFor(const std::vector<uint32_t>& ioas) {
    auto tags = std::make_shared<TagManager>();
    for (uint32_t ioa : ioas)
        tags->addTag(std::make_unique<TagConfig>("T" + std::to_string(ioa), TagType::AI, ioa, 1, false, false));
    return tags;
}

inline std::unique_ptr<ClientHandler> connectionTo(const std::string& name, uint16_t port,
                                                   std::shared_ptr<TagManager> tags, uint16_t commonAddress = 1,
                                                   uint8_t giInterval = 255) {
    MasterInfo info;
    info.name = name;
    info.ipAddress = "127.0.0.1";
    info.port = port;
    info.tagManager = std::move(tags);
    info.giInterval = giInterval;
    info.slaveAddress = commonAddress;
    return std::make_unique<ClientHandler>(std::move(info));
}

inline bool tagHolds(const TagManager& tags, uint32_t ioa, double value) {
    std::shared_ptr<TagConfig> t = tags.getTagByIOA(ioa);
    return t && t->value.load() == value;
}

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return SimServer::waitUntil(pred, timeout);
}

// Seconds from the environment (for longer runs by hand), else the default.
inline double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : fallback;
}

}  // namespace fault
