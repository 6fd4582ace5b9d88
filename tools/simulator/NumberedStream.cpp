/*
 * Turns a numbered run of objects into type 13 I-frames. prepare() validates the configuration and
 * fixes the frame count and size, and must succeed before frames are asked for. copyFrame() then
 * delivers a frame either from the prebuilt buffer or by calling build() directly, with the same
 * octets either way.
 */
#include "NumberedStream.h"

#include "Apci.h"
#include "AsduWriter.h"

#include <cmath>
#include <cstring>

bool NumberedStream::prepare(const StreamConfig& config, uint16_t commonAddress, bool prebuild, std::string& error) {
    if (config.objects > StreamConfig::MAX_OBJECTS) {
        error = "stream: at most 16777216 objects (values must stay exact as floats)";
        return false;
    }
    if (config.perAsdu < 1 || config.perAsdu > StreamConfig::MAX_PER_ASDU) {
        error = "stream: 1 to 30 objects per ASDU";
        return false;
    }
    // The sum is done in 64 bits so that a large first address plus count cannot wrap and pass the
    // test.
    if (config.ioaCount < 1 || config.ioaFirst + uint64_t(config.ioaCount) - 1 > 0xFFFFFF) {
        error = "stream: the IOA range must lie within 0..16777215";
        return false;
    }
    // Written as a negated comparison so that NaN is refused too.
    if (!(config.ratePerSecond >= 0.0) || std::isinf(config.ratePerSecond)) {
        error = "stream: the rate must be a finite number >= 0";
        return false;
    }
    config_ = config;
    ca_ = commonAddress;
    perAsdu_ = config.perAsdu;
    // Rounds up: 61 objects at 30 per ASDU make 3 frames, the last with 1 object.
    frames_ = (config.objects + perAsdu_ - 1) / perAsdu_;
    fullSize_ = 12 + 8 * std::size_t(perAsdu_);
    prebuilt_.clear();
    if (prebuild && frames_ > 0) {
        // Every frame gets a full-size slot, even a shorter last one, so its offset is a plain
        // multiplication.
        prebuilt_.resize(frames_ * fullSize_);
        for (uint64_t f = 0; f < frames_; ++f) build(f, prebuilt_.data() + f * fullSize_);
    }
    return true;
}

std::size_t NumberedStream::objectsIn(uint64_t frame) const {
    const uint64_t first = firstObject(frame);
    // The frame must be below frameCount(); beyond it this unsigned subtraction would wrap.
    const uint64_t left = config_.objects - first;
    return left < perAsdu_ ? static_cast<std::size_t>(left) : perAsdu_;
}

void NumberedStream::copyFrame(uint64_t frame, uint8_t* dst) const {
    if (!prebuilt_.empty())
        std::memcpy(dst, prebuilt_.data() + frame * fullSize_, frameSize(frame));
    else
        build(frame, dst);
}

void NumberedStream::build(uint64_t frame, uint8_t* dst) const {
    const std::size_t n = objectsIn(frame);
    const std::size_t size = 12 + 8 * n;
    dst[0] = Apci::START;
    // The length leaves out the start and length octets: 30 objects make 252 octets and a length
    // of 250.
    dst[1] = static_cast<uint8_t>(size - 2);
    std::memset(dst + 2, 0, 4);
    AsduWriter::writeHeader(dst + 6, 13, static_cast<uint8_t>(n), 3, 0, ca_);
    uint8_t* p = dst + 12;
    const uint64_t first = firstObject(frame);
    for (std::size_t i = 0; i < n; ++i, p += 8) {
        AsduWriter::writeIoa(p, config_.ioaOf(first + i));
        AsduWriter::writeElement(p + 3, 13, StreamConfig::valueOf(first + i), 0);
    }
}
