// The player's converter on 60 s of 24 kHz speech-like sound, fed in 80 ms frames as the
// application sends them, against the 60 s of real time it stands for (target: at most 1/500),
// and against a baseline in the same run that only turns the same frames into floats.
// Run: build/bench/player_converter_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "core/Bytes.h"
#include "helper/audio/PCM16.h"
#include "platform/SampleRateConverter.h"

namespace {

constexpr int inputRate = 24000;
constexpr double seconds = 60;
constexpr size_t frameBytes = 3840;  // 80 ms at 24 kHz

// Voiced syllables: a gliding pitch with harmonics and noise, switched on and off.
ovra::Bytes speechLike() {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 0.02);
    const auto n = static_cast<size_t>(inputRate * seconds);
    ovra::Bytes pcm;
    pcm.reserve(n * 2);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / inputRate;
        const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / inputRate;
        const double envelope = std::fmod(t, 0.25) < 0.18 ? 1.0 : 0.05;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        v = envelope * 0.25 * v + noise(rng);
        const auto s = static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
        pcm.push_back(static_cast<uint8_t>(s & 0xff));
        pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return pcm;
}

const ovra::Bytes& input() {
    static const ovra::Bytes pcm = speechLike();
    return pcm;
}

template <bool convert>
void run(benchmark::State& state) {
    const ovra::Bytes& pcm = input();
    size_t produced = 0;
    for (auto _ : state) {
        auto converter = ovra::SampleRateConverter::make(inputRate, 48000, 1, nullptr);
        std::optional<uint8_t> held;
        std::vector<float> out;
        const auto started = std::chrono::steady_clock::now();
        for (size_t at = 0; at < pcm.size(); at += frameBytes) {
            const ovra::Bytes frame(
                pcm.begin() + static_cast<long>(at),
                pcm.begin() + static_cast<long>(std::min(pcm.size(), at + frameBytes)));
            std::vector<float> samples = ovra::PCM16::toFloat(frame, held);
            if constexpr (convert) {
                out.clear();
                converter->process(samples.data(), samples.size(), out);
                produced += out.size();
            } else {
                produced += samples.size();
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::DoNotOptimize(samples.data());
        }
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["shareOfRealTime"] = spent / seconds;
        state.counters["realTimeMultiple"] = seconds / spent;
    }
    state.counters["framesOut"] =
        static_cast<double>(produced) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK_TEMPLATE(run, false)
    ->Name("baseline_pcm_to_float_60s")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_TEMPLATE(run, true)
    ->Name("player_converter_24k_to_48k_60s")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
