// The echo-cancellation self-test's correlation on its largest input (75,999 captured samples
// against 64,000 reference samples, 12,000 lags; target: under 50 ms), against the plain sum
// over every lag measured in the same run.
// Run: build/bench/max_correlation_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "helper/tools/SelfTestAEC.h"

namespace {

struct Inputs {
    std::vector<int16_t> captured;
    std::vector<int16_t> reference;
};

// A reference of noise and a capture holding its echo 3,000 samples late over noise of its own.
const Inputs& inputs() {
    static const Inputs in = [] {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> d(-8000, 8000);
        Inputs in;
        in.reference.resize(64000);
        for (auto& v : in.reference) v = static_cast<int16_t>(d(rng));
        in.captured.resize(75999);
        for (size_t i = 0; i < in.captured.size(); ++i) {
            int v = d(rng) / 4;
            if (i >= 3000 && i - 3000 < in.reference.size()) v += in.reference[i - 3000] / 2;
            in.captured[i] = static_cast<int16_t>(v);
        }
        return in;
    }();
    return in;
}

void BM_MaxCorrelation(benchmark::State& state) {
    const auto& in = inputs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ovra::SelfTestAEC::maxCorrelation(in.captured, in.reference));
    }
}
BENCHMARK(BM_MaxCorrelation)->Unit(benchmark::kMillisecond);

void BM_MaxCorrelationDirectSum(benchmark::State& state) {
    const auto& in = inputs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ovra::SelfTestAEC::maxCorrelationDirect(in.captured, in.reference));
    }
}
BENCHMARK(BM_MaxCorrelationDirectSum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
