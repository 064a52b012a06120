#pragma once

// A synthetic echo scene for the echo canceller: speech-like far end, an echo path that delays
// (by a slowly drifting amount), attenuates and reverberates it, a near-end tone for double talk,
// and a delivery schedule in which the far end arrives in bursts ahead of its echo.
// Shared by the canceller's offline test and the settings benchmark.

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <future>
#include <random>
#include <vector>

#include "platform/EchoCanceller.h"

namespace ovra::synthetic {

inline constexpr double pi = 3.14159265358979323846;

// exp(-((k f0 - centre) / width)^2) for k = 1, 2, ...: each term is the last times a ratio that
// itself changes by a constant factor, so a harmonic costs two multiplications, not an exp.
class Formant {
public:
    Formant(double f0, double centre, double width) {
        const double a = 1 / (width * width), x = f0 - centre;
        value_ = std::exp(-a * x * x);
        ratio_ = std::exp(-a * (2 * x * f0 + f0 * f0));
        factor_ = std::exp(-2 * a * f0 * f0);
    }
    double next() {
        const double v = value_;
        value_ *= ratio_;
        ratio_ *= factor_;
        return v;
    }

private:
    double value_, ratio_, factor_;
};

// Voiced syllables (gliding pitch, harmonics shaped by two vowel formants), some unvoiced onsets,
// gaps and pauses. Scaled to `rms` over the whole signal.
inline std::vector<float> speechLike(int rate, double seconds, uint32_t seed, double rms) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    const size_t total = static_cast<size_t>(seconds * rate);
    std::vector<float> out(total, 0.0f);
    size_t pos = static_cast<size_t>(0.05 * rate);
    std::vector<double> phases(64, 0.0);
    std::vector<std::complex<double>> rotor(64);
    while (pos < total) {
        if (uni(rng) < 0.3) {  // unvoiced onset: differenced noise
            const size_t n = static_cast<size_t>((0.03 + 0.05 * uni(rng)) * rate);
            double prev = 0;
            for (size_t i = 0; i < n && pos < total; ++i, ++pos) {
                const double w = uni(rng) * 2 - 1;
                out[pos] = static_cast<float>(0.25 * (w - prev));
                prev = w;
            }
        }
        const size_t n = static_cast<size_t>((0.12 + 0.2 * uni(rng)) * rate);
        const double f0a = 100 + 120 * uni(rng), f0b = 100 + 120 * uni(rng);
        const double f1 = 300 + 500 * uni(rng), f2 = 900 + 1400 * uni(rng);
        const double amp = 0.5 + 0.5 * uni(rng);
        // Each harmonic's phase as a point on the unit circle, turned sample by sample: the
        // per-harmonic sines and formant curves cost seconds for the long signals the tests use.
        for (size_t k = 1; k < phases.size(); ++k)
            rotor[k] = {std::cos(phases[k]), std::sin(phases[k])};
        for (size_t i = 0; i < n && pos < total; ++i, ++pos) {
            const double u = static_cast<double>(i) / static_cast<double>(n);
            const double f0 = f0a + (f0b - f0a) * u;
            const std::complex<double> step = std::polar(1.0, 2 * pi * f0 / rate);
            std::complex<double> turn = 1;
            Formant a(f0, f1, 200), b(f0, f2, 300);
            double s = 0;
            for (size_t k = 1; k < phases.size() && k * f0 < 3800; ++k) {
                const double shape = a.next() + 0.6 * b.next() + 0.05;
                turn *= step;
                rotor[k] *= turn;
                phases[k] += 2 * pi * static_cast<double>(k) * f0 / rate;
                if (phases[k] > 2 * pi) phases[k] -= 2 * pi;
                s += shape / static_cast<double>(k) * rotor[k].imag();
            }
            out[pos] = static_cast<float>(amp * std::pow(std::sin(pi * u), 0.7) * s);
        }
        pos += static_cast<size_t>(
            (uni(rng) < 0.15 ? 0.3 + 0.3 * uni(rng) : 0.03 + 0.12 * uni(rng)) * rate);
    }
    double sum = 0;
    for (float v : out) sum += static_cast<double>(v) * v;
    const double scale = rms / std::sqrt(sum / static_cast<double>(total));
    for (float& v : out) v = static_cast<float>(v * scale);
    return out;
}

// The echo of `far`: a few early reflections, a gain, and a delay that drifts linearly from
// `delayStartMs` to `delayEndMs` (read with linear interpolation, like a clock running apart).
inline std::vector<float> echoOf(const std::vector<float>& far, int rate, double gain,
                                 double delayStartMs, double delayEndMs, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    std::vector<std::pair<size_t, double>> taps{{0, 1.0}};
    for (int i = 0; i < 12; ++i) {
        const double ms = 2 + 58 * uni(rng);
        taps.emplace_back(static_cast<size_t>(ms * rate / 1000),
                          (uni(rng) < 0.5 ? -1 : 1) * 0.45 * std::exp(-ms / 25) * uni(rng));
    }
    std::vector<double> reverberant(far.size(), 0.0);
    for (const auto& [lag, a] : taps) {
        for (size_t n = lag; n < far.size(); ++n) reverberant[n] += a * far[n - lag];
    }
    std::vector<float> echo(far.size(), 0.0f);
    const double last = static_cast<double>(far.size());
    for (size_t n = 0; n < far.size(); ++n) {
        const double ms =
            delayStartMs + (delayEndMs - delayStartMs) * static_cast<double>(n) / last;
        const double t = static_cast<double>(n) - ms * rate / 1000;
        if (t < 0) continue;
        const size_t i = static_cast<size_t>(t);
        const double frac = t - static_cast<double>(i);
        const double next = i + 1 < reverberant.size() ? reverberant[i + 1] : 0.0;
        echo[n] = static_cast<float>(gain * (reverberant[i] * (1 - frac) + next * frac));
    }
    return echo;
}

inline std::vector<float> tone(int rate, size_t frames, double frequency, double amplitude) {
    std::vector<float> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        out[n] = static_cast<float>(amplitude * std::sin(2 * pi * frequency * n / rate));
    }
    return out;
}

inline std::vector<float> noise(size_t frames, double rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, rms);
    std::vector<float> out(frames);
    for (float& v : out) v = static_cast<float>(g(rng));
    return out;
}

inline std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

// Feeds the canceller on a 1 ms clock: the microphone in `micChunkMs` pieces, each delivered when
// it is complete, and the far end in `farBurstMs` bursts, each delivered before the microphone
// piece that ends at the same time. Returns the processed microphone.
inline std::vector<float> runCanceller(EchoCanceller& canceller, const std::vector<float>& far,
                                       const std::vector<float>& mic, int rate, int micChunkMs = 10,
                                       int farBurstMs = 20) {
    std::vector<float> out;
    out.reserve(mic.size());
    const size_t perMs = static_cast<size_t>(rate / 1000);
    size_t farPos = 0, micPos = 0;
    for (size_t ms = 1; micPos < mic.size(); ++ms) {
        if (ms % static_cast<size_t>(farBurstMs) == 0 && farPos < far.size()) {
            const size_t n = std::min(far.size() - farPos, perMs * static_cast<size_t>(farBurstMs));
            canceller.analyzeFarEnd(far.data() + farPos, n);
            farPos += n;
        }
        if (ms % static_cast<size_t>(micChunkMs) == 0) {
            const size_t n = std::min(mic.size() - micPos, perMs * static_cast<size_t>(micChunkMs));
            canceller.processNearEnd(mic.data() + micPos, n, out);
            micPos += n;
        }
    }
    return out;
}

inline double rmsFrom(const std::vector<float>& v, size_t from) {
    double s = 0;
    size_t n = 0;
    for (size_t i = from; i < v.size(); ++i, ++n) s += static_cast<double>(v[i]) * v[i];
    return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

// Amplitude of the component at `frequency`, by Goertzel over 100 ms blocks from `from` on.
inline double toneAmplitude(const std::vector<float>& v, size_t from, int rate, double frequency) {
    const size_t block = static_cast<size_t>(rate / 10);
    const double coeff = 2 * std::cos(2 * pi * frequency / rate);
    double power = 0;
    size_t blocks = 0;
    for (size_t start = from; start + block <= v.size(); start += block, ++blocks) {
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < block; ++i) {
            const double s0 = v[start + i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        power += s1 * s1 + s2 * s2 - coeff * s1 * s2;
    }
    if (blocks == 0) return 0;
    return 2 * std::sqrt(power / static_cast<double>(blocks)) / static_cast<double>(block);
}

// What the capture delivers: the signal converted to 16 kHz with soxr's highest quality, as the
// capture converts it. Other rates are returned as they are.
inline std::vector<float> to16k(const std::vector<float>& v, int rate) {
    if (rate == 16000) return v;
    std::vector<float> out(v.size() * 16000 / static_cast<size_t>(rate) + 16);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_oneshot(rate, 16000, 1, v.data(), v.size(), nullptr, out.data(), out.size(), &done, &io,
                 &quality, nullptr);
    out.resize(done);
    return out;
}

inline double db(double ratio) {
    return 20 * std::log10(std::max(ratio, 1e-12));
}

struct Figures {
    double echoReductionDb = 0;   // plain echo level over the processed echo level
    double nearLossDb = 0;        // the near-end tone's level lost in double talk
    double nearSpeechLossDb = 0;  // a near-end talker's level lost in double talk
};

// The figures for one setting, measured on the 16 kHz band after the first `settleSeconds`, each
// against the unprocessed microphone of the same run. The three runs go side by side; with
// `echoOnly` only the echo's run is made.
inline Figures measure(const EchoCanceller::Settings& settings, double seconds = 20,
                       double settleSeconds = 3, int micChunkMs = 10, int farBurstMs = 20,
                       double delayStartMs = 22, double delayEndMs = 28, bool echoOnly = false) {
    const int rate = settings.sampleRate;
    std::future<std::vector<float>> talker;
    if (!echoOnly)
        talker =
            std::async(std::launch::async, [&] { return speechLike(rate, seconds, 23, 0.05); });
    const auto far = speechLike(rate, seconds, 7, 0.1);
    const auto echo = echoOf(far, rate, 0.4, delayStartMs, delayEndMs, 11);
    const auto floorNoise = noise(far.size(), 0.0003, 13);
    const double toneHz = 1000, toneAmp = 0.05;
    const int outRate = 16000;
    const size_t from = static_cast<size_t>(settleSeconds * outRate);

    auto process = [&](const std::vector<float>& mic) {
        EchoCanceller::Status status;
        auto canceller = EchoCanceller::make(settings, &status);
        return to16k(runCanceller(*canceller, far, mic, rate, micChunkMs, farBurstMs), rate);
    };
    Figures f;
    const auto mic = sum(echo, floorNoise);
    std::vector<float> toneMic, nearTalker;
    std::future<std::vector<float>> toneOut, talkerOut;
    if (!echoOnly) {
        toneMic = sum(mic, tone(rate, far.size(), toneHz, toneAmp));
        toneOut = std::async(std::launch::async, [&] { return process(toneMic); });
        nearTalker = talker.get();
        talkerOut = std::async(std::launch::async, [&] { return process(sum(mic, nearTalker)); });
    }
    const double residual = rmsFrom(process(mic), from);
    f.echoReductionDb = db(rmsFrom(to16k(mic, rate), from) / residual);
    if (echoOnly) return f;

    f.nearLossDb = db(toneAmplitude(to16k(toneMic, rate), from, outRate, toneHz) /
                      toneAmplitude(toneOut.get(), from, outRate, toneHz));

    // The talker's share of the output: what exceeds the echo-only run's residual.
    const double talkerRms = rmsFrom(talkerOut.get(), from);
    const double talkerPower = std::max(talkerRms * talkerRms - residual * residual, 1e-24);
    f.nearSpeechLossDb = db(rmsFrom(to16k(nearTalker, rate), from) / std::sqrt(talkerPower));
    return f;
}

}  // namespace ovra::synthetic
