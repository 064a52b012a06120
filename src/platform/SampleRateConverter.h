#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Decimator.h"

namespace ovra {

// A stateful float32 sample-rate converter (soxr, or our own decimator). It carries its filter
// state from one call to the next, so a stream fed in chunks converts as if it were fed at once.
class SampleRateConverter {
public:
    enum class Quality {
        // Linear phase, about 155 dB of alias rejection; holds a 10 ms chunk back for 20-30 ms.
        veryHigh,
        // Minimum phase. Mono audio lowered by a whole factor (48 or 96 kHz to 16 kHz) runs
        // through the Decimator, which holds nothing back and rejects aliases by 140 dB; soxr's
        // filter for other ratios rejects them by about 135 dB (still far below 16-bit PCM's
        // floor) and holds a 10 ms chunk back for 2-15 ms.
        lowDelay,
    };

    // Absent, with the reason in `error`, when the rates or channel count cannot be converted.
    static std::unique_ptr<SampleRateConverter> make(double inputRate, double outputRate,
                                                     unsigned channels, std::string* error,
                                                     Quality quality = Quality::veryHigh);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }
    unsigned channels() const { return channels_; }

    // Converts `frames` interleaved frames and appends the output to `out`. On failure returns
    // the reason; what was produced before it stays in `out`.
    std::optional<std::string> process(const float* input, size_t frames, std::vector<float>& out);

    // Output frames a chunk of `frames` input frames can produce at most, with room for the
    // filter's carried state.
    size_t outputCapacity(size_t frames) const;

    // Output frames still held inside the filter: they come out only as more input follows.
    double heldOutputFrames() const;

    static constexpr unsigned largeDFTLog2 = 10;

private:
    SampleRateConverter(void* soxr, std::unique_ptr<Decimator> decimator, double inputRate,
                        double outputRate, unsigned channels);
    void* soxr_;  // absent where the decimator converts
    std::unique_ptr<Decimator> decimator_;
    double inputRate_;
    double outputRate_;
    unsigned channels_;
};

}  // namespace ovra
