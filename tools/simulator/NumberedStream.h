// The I-frames of a StreamConfig, ready to send: only N(S) and N(R) are stamped per frame.
#pragma once

#include "StreamConfig.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class NumberedStream {
public:
    // Checks the configuration; with prebuild every frame is built now (a blaster stream),
    // otherwise each frame is built when it is copied. False, with a line in error, on a bad configuration.
    bool prepare(const StreamConfig& config, uint16_t commonAddress, bool prebuild, std::string& error);

    uint64_t frameCount() const { return frames_; }
    uint64_t firstObject(uint64_t frame) const { return frame * perAsdu_; }
    std::size_t objectsIn(uint64_t frame) const;
    std::size_t frameSize(uint64_t frame) const { return 12 + 8 * objectsIn(frame); }
    // Writes APDU `frame` to dst (frameSize octets) with a zero control field.
    void copyFrame(uint64_t frame, uint8_t* dst) const;

private:
    void build(uint64_t frame, uint8_t* dst) const;

    StreamConfig config_;
    uint16_t ca_ = 0;
    uint8_t perAsdu_ = 1;
    uint64_t frames_ = 0;
    std::vector<uint8_t> prebuilt_;  // frame i at i * fullSize_
    std::size_t fullSize_ = 0;
};
