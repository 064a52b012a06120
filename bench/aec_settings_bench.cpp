// Echo canceller settings on the synthetic echo scene: echo reduction and the near end's loss in
// double talk, each in dB against the unprocessed microphone of the same run, and the processing
// time per second of audio. Run: build/bench/aec_settings_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/unit/echocanceller/SyntheticEcho.h"

namespace {

using ovra::EchoCanceller;

void run(benchmark::State& state, EchoCanceller::Settings settings, int farBurstMs,
         double seconds = 20, double delayStartMs = 22, double delayEndMs = 28) {
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto f = ovra::synthetic::measure(settings, seconds, 3, 10, farBurstMs, delayStartMs,
                                                delayEndMs);
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["echoReductionDb"] = f.echoReductionDb;
        state.counters["nearLossDb"] = f.nearLossDb;
        state.counters["nearSpeechLossDb"] = f.nearSpeechLossDb;
        // Three 20 s runs (echo only, tone and talker double talk) per measurement, scene
        // generation included.
        state.counters["cpuShareOfRealTime"] = spent / (3 * seconds);
    }
}

EchoCanceller::Settings with(EchoCanceller::Suppression s, bool extended, bool agnostic,
                             int rate = 48000) {
    EchoCanceller::Settings settings;
    settings.suppression = s;
    settings.extendedFilter = extended;
    settings.delayAgnostic = agnostic;
    settings.sampleRate = rate;
    return settings;
}

using S = EchoCanceller::Suppression;

}  // namespace

BENCHMARK_CAPTURE(run, low_extended_agnostic, with(S::low, true, true), 20)->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_extended_agnostic, with(S::moderate, true, true), 20)
    ->Iterations(1);
BENCHMARK_CAPTURE(run, high_extended_agnostic, with(S::high, true, true), 20)->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_plain_filter, with(S::moderate, false, false), 20)->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_extended_only, with(S::moderate, true, false), 20)->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_agnostic_only, with(S::moderate, false, true), 20)->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_extended_agnostic_16k, with(S::moderate, true, true, 16000), 20)
    ->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_extended_agnostic_bursts60, with(S::moderate, true, true), 60)
    ->Iterations(1);

// Fed block for block, as the echo unit feeds the canceller.
BENCHMARK_CAPTURE(run, moderate_agnostic_only_blockwise, with(S::moderate, false, true), 10)
    ->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_extended_agnostic_blockwise, with(S::moderate, true, true), 10)
    ->Iterations(1);

BENCHMARK_CAPTURE(run, moderate_extended_agnostic_late90, with(S::moderate, true, true), 20, 40, 90,
                  100)
    ->Iterations(1);
BENCHMARK_CAPTURE(run, moderate_extended_only_late90, with(S::moderate, true, false), 20, 40, 90,
                  100)
    ->Iterations(1);

BENCHMARK_MAIN();
