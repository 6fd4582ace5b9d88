// A ClientHandler over a real TagManager for driving the ASDU pipeline with
// octets, reading back what reached the tags and what was logged. The
// logging thread is not started: log lines are taken from the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iec104/ClientHandler.h"
#include "log/Logger.h"
#include "support/ClientHandlerTestAccess.h"
#include "support/Hex.h"
#include "tags/TagManager.h"

// Every queued log message as "LEVEL text", oldest first; empties the queue.
inline std::vector<std::string> takeLogLines() {
    std::vector<std::string> lines;
    Logger::LogMessage m;
    while (Logger::dequeue(m)) lines.push_back(std::string(Logger::levelToStr(m.level)) + " " + m.text);
    return lines;
}

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline int64_t epochMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What one tag should hold after an ASDU. timeMs empty: stamped with the
// receive time.
struct TagUpdate {
    uint32_t ioa;
    double value;
    uint8_t quality;
    uint8_t cot;
    std::optional<int64_t> timeMs;
};

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

class AsduPipeline {
public:
    explicit AsduPipeline(const std::vector<uint32_t>& ioas, uint16_t slaveAddress = 1, bool withTags = true) {
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.slaveAddress = slaveAddress;
        if (withTags) {
            tags = std::make_shared<TagManager>();
            for (uint32_t ioa : ioas) {
                tags->addTag(std::make_unique<TagConfig>("T" + std::to_string(ioa), TagType::AI, ioa, 1, false, false));
            }
            info.tagManager = tags;
        }
        handler = std::make_unique<ClientHandler>(std::move(info));
        takeLogLines();
    }

    void parse(const std::string& asduHex) {
        const std::vector<uint8_t> asdu = hexBytes(asduHex);
        ClientHandlerTestAccess::parseASDU(*handler, asdu.data(), asdu.size());
    }
    void parseAt(const std::string& asduHex, std::chrono::system_clock::time_point received) {
        const std::vector<uint8_t> asdu = hexBytes(asduHex);
        ClientHandlerTestAccess::parseASDU(*handler, asdu.data(), asdu.size(), received);
    }
    void decode(uint8_t typeId, uint8_t cot, const std::string& objectsHex, uint8_t count, bool sq) {
        const std::vector<uint8_t> data = hexBytes(objectsHex);
        ClientHandlerTestAccess::decodeInformationObjects(*handler, typeId, cot, data.data(), data.size(), count, sq);
    }
    std::shared_ptr<TagConfig> tag(uint32_t ioa) const { return tags->getTagByIOA(ioa); }

    // Checks that exactly `expected` tags were updated, with those fields;
    // receive-time stamps must lie in [receivedFrom, receivedTo].
    std::string mismatch(const std::vector<TagUpdate>& expected, const std::vector<uint32_t>& ioas,
                         int64_t receivedFrom, int64_t receivedTo) const {
        std::string out;
        for (uint32_t ioa : ioas) {
            const auto t = tag(ioa);
            const TagUpdate* want = nullptr;
            for (const TagUpdate& u : expected)
                if (u.ioa == ioa) want = &u;
            const double value = t->value.load();
            const unsigned quality = t->quality.load(), cot = t->cot.load();
            const int64_t ts = t->timestamp.load();
            const std::string got = "IOA " + std::to_string(ioa) + ": value " + std::to_string(value) + " quality " +
                                    std::to_string(quality) + " cot " + std::to_string(cot) + " time " +
                                    std::to_string(ts) + "\n";
            if (!want) {
                if (ts != 0 || value != 0.0 || quality != 0 || cot != 0) out += "unexpected update, " + got;
                continue;
            }
            const bool timeOk = want->timeMs ? ts == *want->timeMs : (ts >= receivedFrom && ts <= receivedTo);
            if (value != want->value || quality != want->quality || cot != want->cot || !timeOk) {
                out += "wrong update, " + got;
            }
        }
        return out;
    }

    std::shared_ptr<TagManager> tags;
    std::unique_ptr<ClientHandler> handler;
};
