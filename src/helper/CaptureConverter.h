#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "platform/SampleRateConverter.h"

namespace ovra {

// Captured float audio of any rate and channel count to 16 kHz mono: channels are averaged,
// then resampled by one stateful converter that lives as long as the capture's format.
class CaptureConverter {
public:
    static constexpr double targetRate = 16000;

    // Absent, with the reason in `error`, when the format cannot be converted.
    static std::unique_ptr<CaptureConverter> make(double sampleRate, unsigned channels,
                                                  std::string* error);

    double sampleRate() const { return converter_->inputRate(); }
    unsigned channels() const { return channels_; }

    // Offers `frames` interleaved frames once and appends what the converter gives back (its
    // filter holds some back until later calls). On failure returns the reason.
    std::optional<std::string> convert(const float* samples, size_t frames,
                                       std::vector<float>& out);

    // Each sample limited to -1...1, scaled by 32767 and truncated toward zero, little-endian.
    static Bytes pcm16(const std::vector<float>& mono);

private:
    CaptureConverter(std::unique_ptr<SampleRateConverter> converter, unsigned channels)
        : converter_(std::move(converter)), channels_(channels) {}

    std::unique_ptr<SampleRateConverter> converter_;
    unsigned channels_;
    std::vector<float> mono_;
};

}  // namespace ovra
