// The two converter settings side by side, fed as a capture feeds them (10 ms chunks to 16 kHz):
// how long a tone's onset takes to come out (from the onset to the end of the chunk whose
// conversion first carries it, 48 onsets across a chunk), the passband's largest deviation
// (50 Hz to 7 kHz), and the largest alias of a tone above 8 kHz, each against a full-scale tone.
// Run: build/bench/capture_converter_bench
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/SampleRateConverter.h"

namespace {

using ovra::SampleRateConverter;
using Quality = SampleRateConverter::Quality;

float toneAt(double frequency, double rate, size_t n) {
    return 0.5f *
           static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(n) / rate));
}

double onsetMs(double rate, Quality quality, size_t onset) {
    auto converter = SampleRateConverter::make(rate, 16000, 1, nullptr, quality);
    const auto chunk = static_cast<size_t>(rate / 100);
    std::vector<float> in(chunk), out;
    for (size_t at = 0; at < onset + static_cast<size_t>(rate); at += chunk) {
        for (size_t i = 0; i < chunk; ++i)
            in[i] = at + i >= onset ? toneAt(1000, rate, at + i - onset) : 0.0f;
        out.clear();
        if (converter->process(in.data(), chunk, out)) return -1;
        for (float v : out)
            if (std::fabs(v) > 0.05f) return static_cast<double>(at + chunk - onset) * 1000 / rate;
    }
    return -1;
}

double gainDB(double rate, Quality quality, double frequency) {
    auto converter = SampleRateConverter::make(rate, 16000, 1, nullptr, quality);
    const auto chunk = static_cast<size_t>(rate / 100);
    std::vector<float> in(chunk), out;
    for (size_t at = 0; at < static_cast<size_t>(rate); at += chunk) {
        for (size_t i = 0; i < chunk; ++i) in[i] = toneAt(frequency, rate, at + i);
        if (converter->process(in.data(), chunk, out)) return 0;
    }
    double energy = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) energy += double(out[i]) * out[i];
    const double rms = std::sqrt(energy / static_cast<double>(out.size() - out.size() / 2));
    return 20 * std::log10(std::max(rms, 1e-12) / (0.5 / std::sqrt(2.0)));
}

}  // namespace

int main() {
    for (double rate : {48000.0, 44100.0, 96000.0}) {
        for (Quality quality : {Quality::veryHigh, Quality::lowDelay}) {
            std::vector<double> onsets;
            for (size_t k = 0; k < 48; ++k)
                onsets.push_back(
                    onsetMs(rate, quality, static_cast<size_t>(rate / 2 + rate / 100 * k / 48)));
            std::sort(onsets.begin(), onsets.end());
            double mean = 0;
            for (double v : onsets) mean += v / static_cast<double>(onsets.size());
            double passband = 0;
            for (double f = 50; f <= 7000; f += 50)
                passband = std::max(passband, std::fabs(gainDB(rate, quality, f)));
            double alias = -300;
            for (double f = 8050; f < rate / 2; f += f < 9000 ? 50 : 250)
                alias = std::max(alias, gainDB(rate, quality, f));
            std::printf(
                "%6.0f Hz -> 16 kHz %-9s onset out after %5.1f ms mean (%4.1f-%4.1f) | "
                "passband deviation %.4f dB | largest alias %6.1f dB\n",
                rate, quality == Quality::lowDelay ? "low-delay" : "very-high", mean,
                onsets.front(), onsets.back(), passband, alias);
        }
    }
}
