// The capture's converter settings side by side, fed as a capture feeds them (10 ms chunks to
// 16 kHz), with soxr's minimum-phase recipe as the baseline in the same run:
// - onset: from a tone's onset to the end of the chunk whose conversion first carries it (48
//   onsets across a chunk);
// - frame: how long after its last input an 80 ms uplink frame is complete, the onset's place in
//   the frame left out (the uplink's frames end on chunk boundaries);
// - the passband's largest deviation (50 Hz to 7 kHz), the largest alias of a tone above 8 kHz,
//   each against a full-scale tone, and the CPU time per second of audio.
// Run: build/bench/capture_converter_bench
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/SampleRateConverter.h"

namespace {

using ovra::SampleRateConverter;
using Quality = SampleRateConverter::Quality;
using Convert = std::function<void(const float*, size_t, std::vector<float>&)>;
using MakeConvert = std::function<Convert(double rate)>;

Convert ours(double rate, Quality quality) {
    std::shared_ptr<SampleRateConverter> converter =
        SampleRateConverter::make(rate, 16000, 1, nullptr, quality);
    return [converter](const float* in, size_t n, std::vector<float>& out) {
        converter->process(in, n, out);
    };
}

// soxr's high-quality minimum-phase recipe in 2^10 DFT blocks.
Convert soxrBlocks(double rate) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t spec = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = SampleRateConverter::largeDFTLog2;
    std::shared_ptr<soxr> s(soxr_create(rate, 16000, 1, &err, &io, &spec, &runtime), soxr_delete);
    return [s](const float* in, size_t n, std::vector<float>& out) {
        const size_t start = out.size();
        out.resize(start + n + 64);
        size_t used = 0, produced = 0;
        soxr_process(s.get(), in, n, &used, out.data() + start, n + 64, &produced);
        out.resize(start + produced);
    };
}

float toneAt(double frequency, double rate, size_t n) {
    return 0.5f *
           static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(n) / rate));
}

// Both delays for one onset, in ms; -1 when the tone never comes out.
std::pair<double, double> delaysMs(const Convert& convert, double rate, size_t onset) {
    const auto chunk = static_cast<size_t>(rate / 100);
    constexpr size_t frame = 1280;
    std::vector<float> in(chunk), out;
    double first = -1;
    for (size_t at = 0; at < onset + static_cast<size_t>(rate); at += chunk) {
        for (size_t i = 0; i < chunk; ++i)
            in[i] = at + i >= onset ? toneAt(1000, rate, at + i - onset) : 0.0f;
        const size_t before = out.size();
        convert(in.data(), chunk, out);
        const double now = static_cast<double>(at + chunk) * 1000 / rate;
        if (first < 0)
            for (size_t i = before; i < out.size() && first < 0; ++i)
                if (std::fabs(out[i]) > 0.05f)
                    first = now - static_cast<double>(onset) * 1000 / rate;
        // The frame that carries the onset, once it is complete.
        for (size_t end = (before / frame + 1) * frame; end <= out.size(); end += frame) {
            for (size_t i = end - frame; i < end; ++i) {
                if (std::fabs(out[i]) > 0.05f) {
                    const double start = now - static_cast<double>(end - i) / 16;
                    return {first, start - static_cast<double>(onset) * 1000 / rate};
                }
            }
        }
    }
    return {-1, -1};
}

double gainDB(const Convert& convert, double rate, double frequency) {
    const auto chunk = static_cast<size_t>(rate / 100);
    std::vector<float> in(chunk), out;
    for (size_t at = 0; at < static_cast<size_t>(rate); at += chunk) {
        for (size_t i = 0; i < chunk; ++i) in[i] = toneAt(frequency, rate, at + i);
        convert(in.data(), chunk, out);
    }
    double energy = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) energy += double(out[i]) * out[i];
    const double rms = std::sqrt(energy / static_cast<double>(out.size() - out.size() / 2));
    return 20 * std::log10(std::max(rms, 1e-12) / (0.5 / std::sqrt(2.0)));
}

double cpuMicrosPerSecond(const Convert& convert, double rate) {
    const auto chunk = static_cast<size_t>(rate / 100);
    std::vector<float> in(chunk), out;
    for (size_t i = 0; i < chunk; ++i) in[i] = toneAt(440, rate, i);
    constexpr int seconds = 60;
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < seconds * 100; ++c) {
        out.clear();
        convert(in.data(), chunk, out);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / seconds;
}

}  // namespace

int main() {
    struct Setting {
        const char* name;
        MakeConvert make;
    };
    const Setting settings[] = {
        {"very-high", [](double rate) { return ours(rate, Quality::veryHigh); }},
        {"low-delay", [](double rate) { return ours(rate, Quality::lowDelay); }},
        {"soxr-min", soxrBlocks},
    };
    for (double rate : {48000.0, 44100.0, 96000.0}) {
        for (const Setting& setting : settings) {
            std::vector<double> onsets, frames;
            for (size_t k = 0; k < 48; ++k) {
                const auto [onset, frame] = delaysMs(
                    setting.make(rate), rate, static_cast<size_t>(rate / 2 + rate * 0.08 * k / 48));
                onsets.push_back(onset);
                frames.push_back(frame);
            }
            const auto mean = [](const std::vector<double>& v) {
                double sum = 0;
                for (double x : v) sum += x / static_cast<double>(v.size());
                return sum;
            };
            const Convert measured = setting.make(rate);
            double passband = 0;
            for (double f = 50; f <= 7000; f += 50)
                passband = std::max(passband, std::fabs(gainDB(setting.make(rate), rate, f)));
            double alias = -300;
            for (double f = 8050; f < rate / 2; f += f < 9000 ? 50 : 250)
                alias = std::max(alias, gainDB(setting.make(rate), rate, f));
            std::printf(
                "%6.0f Hz -> 16 kHz %-9s onset %5.1f ms mean (%4.1f-%4.1f) | frame %5.1f ms "
                "mean (%4.1f-%4.1f) | passband %.4f dB | alias %6.1f dB | %5.0f us CPU per s\n",
                rate, setting.name, mean(onsets), *std::min_element(onsets.begin(), onsets.end()),
                *std::max_element(onsets.begin(), onsets.end()), mean(frames),
                *std::min_element(frames.begin(), frames.end()),
                *std::max_element(frames.begin(), frames.end()), passband, alias,
                cpuMicrosPerSecond(measured, rate));
        }
    }
}
