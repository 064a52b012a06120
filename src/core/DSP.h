#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Bytes.h"

namespace ovra::DSP {

// Mono 16-bit PCM measures. Samples are normalised by 1/32768 and measured in double precision.

inline constexpr double dbfsFloor = -120;
// At or below this RMS a level counts as silence.
inline constexpr double silenceRMS = 0.000001;

// Little-endian samples; a trailing odd byte is ignored.
std::vector<int16_t> int16Samples(const uint8_t* data, size_t size);
inline std::vector<int16_t> int16Samples(const Bytes& pcm) {
    return int16Samples(pcm.data(), pcm.size());
}
Bytes pcm16Data(const std::vector<int16_t>& samples);

// 0 for no samples.
double rms(const std::vector<int16_t>& samples);
// 20·log10(rms) above the silence threshold, else -120 (also for NaN).
double dbfs(double rms);

// Share of the energy in the tone at `frequency`, measured by Goertzel over whole blocks of
// `blockSize` samples (a trailing partial block is unused); 0 for silence or too few samples.
double toneRatio(const std::vector<int16_t>& samples, double sampleRate, double frequency,
                 int64_t blockSize);

// A sine of `amplitude` (fraction of full scale) starting at phase 0, clamped to ±32767.
// seconds × sampleRate must be finite, not negative and below 2^63 (std::invalid_argument).
std::vector<int16_t> sine(double frequency, double sampleRate, double seconds, double amplitude);

// In-place radix-2 discrete Fourier transform of a power-of-two size; the inverse leaves out
// the 1/n scale.
void fft(std::vector<std::complex<double>>& values, bool inverse);

}  // namespace ovra::DSP
