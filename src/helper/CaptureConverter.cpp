/*
 * Turns captured interleaved float audio into 16 kHz mono, then into 16-bit bytes, and gathers
 * those into batches. Conversion averages the channels into a scratch buffer and passes the result
 * to one stateful resampler, so calls must come in stream order. The batch side encodes each piece
 * straight onto its gathered bytes and releases them when a group of samples is complete.
 */
#include "helper/CaptureConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ovra {

std::unique_ptr<CaptureConverter> CaptureConverter::make(double sampleRate, unsigned channels,
                                                         std::string* error) {
    // Refused before anything is built, since averaging divides by the channel count.
    if (channels == 0) {
        if (error) *error = "no channels";
        return nullptr;
    }
    // The uplink is 16-bit PCM: the low-delay filter's aliasing lies some 40 dB below what 16
    // bits can carry, and it saves about 19 ms of uplink latency.
    auto converter = SampleRateConverter::make(sampleRate, targetRate, 1, error,
                                               SampleRateConverter::Quality::lowDelay);
    if (!converter) return nullptr;
    return std::unique_ptr<CaptureConverter>(new CaptureConverter(std::move(converter), channels));
}

std::optional<std::string> CaptureConverter::convert(const float* samples, size_t frames,
                                                     std::vector<float>& out) {
    if (frames == 0) return std::nullopt;
    const float* mono = samples;
    // Mono input goes to the resampler without a copy. Otherwise mono_ is refilled, and keeping it
    // as a member saves an allocation on each call.
    if (channels_ > 1) {
        mono_.resize(frames);
        const float scale = 1.0f / static_cast<float>(channels_);
        for (size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (unsigned c = 0; c < channels_; ++c) sum += samples[f * channels_ + c];
            mono_[f] = sum * scale;
        }
        mono = mono_.data();
    }
    return converter_->process(mono, frames, out);
}

Bytes CaptureConverter::pcm16(const std::vector<float>& mono) {
    Bytes bytes;
    appendPcm16(mono, bytes);
    return bytes;
}

void CaptureConverter::appendPcm16(const std::vector<float>& mono, Bytes& out) {
    const size_t start = out.size();
    out.resize(start + mono.size() * 2);
    uint8_t* bytes = out.data() + start;
    for (size_t i = 0; i < mono.size(); ++i) {
        // A NaN sample (a broken buffer) becomes silence rather than undefined behaviour.
        float v = mono[i];
        // Written as a negation because every comparison with NaN is false: NaN and values below
        // -1 both enter here and are then told apart.
        if (!(v >= -1.0f)) v = std::isnan(v) ? 0.0f : -1.0f;
        if (v > 1.0f) v = 1.0f;
        // 0.5 gives 16383.5 and becomes 16383; -1 gives -32767, so -32768 does not occur.
        const auto s = static_cast<int16_t>(std::trunc(v * 32767.0f));
        const auto u = static_cast<uint16_t>(s);
        bytes[2 * i] = static_cast<uint8_t>(u & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

void CaptureBatch::reset(CaptureGrouping grouping) {
    grouping_ = grouping;
    // Starts part way through a group when samples are already held: held 1500 with groups of 1280
    // leaves 220 counted. Zero samples means no grouping, and the test also avoids a modulo by
    // zero.
    filled_ = grouping.samples > 0 ? grouping.held % grouping.samples : 0;
    gathered_.clear();
}

std::optional<Bytes> CaptureBatch::add(const std::vector<float>& mono) {
    if (mono.empty()) return std::nullopt;
    CaptureConverter::appendPcm16(mono, gathered_);
    if (grouping_.samples > 0) {
        filled_ += mono.size();
        // Everything gathered goes out together, the overshoot included, and only the count
        // carries over. With groups of 1280 and 1200 filled, adding 200 makes 1400: all of it is
        // released and filled_ becomes 120.
        if (filled_ < grouping_.samples) return std::nullopt;
        filled_ %= grouping_.samples;
    }
    return takeRest();
}

Bytes CaptureBatch::takeRest() {
    Bytes out;
    // The new buffer gets the old one's capacity and is swapped in, so the next batch can gather
    // without growing again. filled_ is left alone.
    out.reserve(gathered_.capacity());
    out.swap(gathered_);
    return out;
}

}  // namespace ovra
