// The canceller's suppression levels on the private audio server (scripts/services): echo
// reduction, the loss of a tone and of a talker written into the microphone while speech plays,
// each against a plain capture of the same run, in dB.
//   scripts/services start DIR && source DIR/env && build/bench/aec_rig_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "../tests/unit/pulseechocancellation/RigMeasures.h"
#include "platform/pulse/PulseHardware.h"

namespace {

using ovra::EchoCanceller;

void run(benchmark::State& state, EchoCanceller::Suppression level) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is not set: start the private audio server");
        return;
    }
    ovra::PulseHardware hw;
    EchoCanceller::Settings settings;
    settings.suppression = level;
    for (auto _ : state) {
        const auto echo = ovra::rig::measureEchoAndTone(hw, settings);
        const auto talker = ovra::rig::measureTalker(hw, settings);
        state.counters["echoReductionDb"] = echo.reductionDb;
        state.counters["toneLossDb"] = echo.toneLossDb;
        state.counters["talkerLossDb"] = talker.lossDb;
        state.counters["talkerWaveformDb"] = talker.waveformDb;
    }
}

}  // namespace

BENCHMARK_CAPTURE(run, low, EchoCanceller::Suppression::low)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(run, moderate, EchoCanceller::Suppression::moderate)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(run, high, EchoCanceller::Suppression::high)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
