#include "platform/SampleRateConverter.h"

#include <soxr.h>

#include <cmath>

namespace ovra {

std::unique_ptr<SampleRateConverter> SampleRateConverter::make(double inputRate, double outputRate,
                                                               unsigned channels,
                                                               std::string* error,
                                                               Quality quality) {
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) ||
        !std::isfinite(outputRate) || channels == 0) {
        if (error) *error = "unsupported rates or channel count";
        return nullptr;
    }
    // soxr releases its output a block at a time (about 9 ms at 16 kHz), so an uplink frame that
    // ends inside a block waits for the next chunk; the decimator answers every input at once.
    const double factor = inputRate / outputRate;
    if (quality == Quality::lowDelay && channels == 1 && factor == std::floor(factor) &&
        factor >= 2 && factor <= Decimator::maxFactor) {
        return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(
            nullptr, std::make_unique<Decimator>(static_cast<unsigned>(factor)), inputRate,
            outputRate, channels));
    }
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // soxr's very-high recipe keeps its look-ahead whatever phase is asked for; the high recipe
    // with minimum phase answers about 19 ms sooner with the same passband.
    const soxr_quality_spec_t spec = quality == Quality::lowDelay
                                         ? soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0)
                                         : soxr_quality_spec(SOXR_VHQ, 0);
    // The same filter applied in smaller DFT blocks: soxr's default block (2^17) holds a 10 ms
    // capture chunk back for up to 70 ms before any of it comes out; 2^10 holds it for up to
    // 20 ms (the very-high filter's own look-ahead) at no measurable cost.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = largeDFTLog2;
    soxr_t s = soxr_create(inputRate, outputRate, channels, &err, &io, &spec, &runtime);
    if (err || !s) {
        if (error) *error = err ? err : "soxr_create failed";
        if (s) soxr_delete(s);
        return nullptr;
    }
    return std::unique_ptr<SampleRateConverter>(
        new SampleRateConverter(s, nullptr, inputRate, outputRate, channels));
}

SampleRateConverter::SampleRateConverter(void* soxr, std::unique_ptr<Decimator> decimator,
                                         double inputRate, double outputRate, unsigned channels)
    : soxr_(soxr),
      decimator_(std::move(decimator)),
      inputRate_(inputRate),
      outputRate_(outputRate),
      channels_(channels) {}

SampleRateConverter::~SampleRateConverter() {
    if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

size_t SampleRateConverter::outputCapacity(size_t frames) const {
    return static_cast<size_t>(std::ceil(static_cast<double>(frames) * outputRate_ / inputRate_)) +
           64;
}

double SampleRateConverter::heldOutputFrames() const {
    return soxr_ ? soxr_delay(static_cast<soxr_t>(soxr_)) : 0;
}

std::optional<std::string> SampleRateConverter::process(const float* input, size_t frames,
                                                        std::vector<float>& out) {
    if (decimator_) {
        decimator_->process(input, frames, out);
        return std::nullopt;
    }
    auto* s = static_cast<soxr_t>(soxr_);
    size_t offset = 0;
    // soxr may stop early when the output block is full; feed the rest in further rounds.
    for (int round = 0; round < 1024; ++round) {
        const size_t capacity = outputCapacity(frames - offset);
        const size_t start = out.size();
        out.resize(start + capacity * channels_);
        size_t used = 0;
        size_t produced = 0;
        soxr_error_t err = soxr_process(s, input + offset * channels_, frames - offset, &used,
                                        out.data() + start, capacity, &produced);
        out.resize(start + produced * channels_);
        if (err) return std::string(err);
        offset += used;
        if (offset >= frames && produced < capacity) return std::nullopt;
    }
    return std::string("converter made no progress");
}

}  // namespace ovra
