/*
 * Converts between PCM bytes and samples, measures level and tone content, generates test-style
 * sines and provides the Fourier transform. The functions share no state and depend only on their
 * arguments. The measures scale samples by the same factor, so -32768 becomes -1.0 and levels are
 * relative to full scale.
 */
#include "core/DSP.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ovra::DSP {

namespace {

constexpr double normalise = 1.0 / 32768.0;
// Compared with the mean energy per sample. A signal of constant ±1 steps has (1/32768)² ≈ 9.3e-10
// and so still counts as silence.
constexpr double toneEnergyFloor = 1e-9;
constexpr double fullScale = 32767;

}  // namespace

std::vector<int16_t> int16Samples(const uint8_t* data, size_t size) {
    std::vector<int16_t> samples(size / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Assembled as unsigned first so the top bit becomes the sign in the cast: bytes 00 80
        // give 0x8000, which is -32768.
        const auto bits = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        samples[i] = static_cast<int16_t>(bits);
    }
    return samples;
}

Bytes pcm16Data(const std::vector<int16_t>& samples) {
    Bytes out(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto bits = static_cast<uint16_t>(samples[i]);
        out[2 * i] = static_cast<uint8_t>(bits & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    return out;
}

double rms(const std::vector<int16_t>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (const int16_t s : samples) {
        const double x = s * normalise;
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double dbfs(double rms) {
    // The two branches meet at the threshold, since 20·log10(0.000001) is -120. The test also
    // keeps 0 away from the logarithm.
    if (rms > silenceRMS) return 20 * std::log10(rms);
    return dbfsFloor;
}

double toneRatio(const std::vector<int16_t>& samples, double sampleRate, double frequency,
                 int64_t blockSize) {
    // The sign is tested first, because a negative size cast to unsigned would become huge.
    if (blockSize <= 0 || samples.size() < static_cast<uint64_t>(blockSize)) return 0;
    const auto block = static_cast<size_t>(blockSize);
    const double c = 2 * std::cos(frequency * 2 * std::numbers::pi / sampleRate);
    const size_t blocks = samples.size() / block;
    const size_t used = blocks * block;

    double toneSum = 0;
    double totalEnergy = 0;
    for (size_t start = 0; start < used; start += block) {
        // The filter state restarts with each block, so the result does not depend on the tone's
        // phase staying continuous across blocks.
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = start; i < start + block; ++i) {
            const double x = samples[i] * normalise;
            const double s = (c * s1 + x) - s2;
            s2 = s1;
            s1 = s;
            energy += x * x;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        // Scaled to be comparable with the energy: a sine of amplitude A that fits the block of N
        // samples exactly has power (A·N/2)², giving A²·N/2, which is also its energy, so the
        // ratio is 1.
        toneSum += 2 * power / static_cast<double>(blockSize);
        totalEnergy += energy;
    }
    if (totalEnergy / static_cast<double>(used) > toneEnergyFloor) {
        // A tone that does not fit the block exactly can come out slightly above its energy, hence
        // the cap.
        return std::min(toneSum / totalEnergy, 1.0);
    }
    return 0;
}

std::vector<int16_t> sine(double frequency, double sampleRate, double seconds, double amplitude) {
    const double product = seconds * sampleRate;
    // 2^63: the count must fit a signed 64-bit integer before it is converted.
    if (!std::isfinite(product) || product < 0 || product >= 9223372036854775808.0) {
        throw std::invalid_argument("sine length must be finite, not negative and below 2^63");
    }
    // A fractional last sample is dropped.
    const auto count = static_cast<int64_t>(product);
    std::vector<int16_t> samples(static_cast<size_t>(count));
    const double w = frequency * 2 * std::numbers::pi / sampleRate;
    for (int64_t i = 0; i < count; ++i) {
        const double value =
            std::round(std::sin(static_cast<double>(i) * w) * amplitude * fullScale);
        // NaN (from a non-finite frequency or amplitude) has no integer value; it is silence.
        if (std::isnan(value)) {
            samples[static_cast<size_t>(i)] = 0;
        } else {
            samples[static_cast<size_t>(i)] =
                static_cast<int16_t>(std::clamp(value, -fullScale, fullScale));
        }
    }
    return samples;
}

void fft(std::vector<std::complex<double>>& values, bool inverse) {
    const size_t n = values.size();
    // Reorders the values by bit-reversed index, with j counting in reversed binary. For n = 8
    // this swaps 1 with 4 and 3 with 6; the i < j test keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(values[i], values[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? 2 : -2) * std::numbers::pi / static_cast<double>(len);
        // Butterflies are grouped by twiddle factor, so each w is computed once per stage and used
        // across all groups.
        for (size_t k = 0; k < len / 2; ++k) {
            const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
            for (size_t i = k; i < n; i += len) {
                const std::complex<double> u = values[i], t = values[i + len / 2] * w;
                values[i] = u + t;
                values[i + len / 2] = u - t;
            }
        }
    }
}

}  // namespace ovra::DSP
