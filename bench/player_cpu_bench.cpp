// The player's steady CPU while it plays continuous speech on the audio server: the process's
// own CPU time (user + system) over 30 s of playback, as a share of one core, next to a
// baseline in the same run that paces the same frames for the same time without a player.
// Target: under 1% of one core. Needs PULSE_SERVER (scripts/services start DIR; source DIR/env).
// Run: build/bench/player_cpu_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/DSP.h"
#include "helper/audio/TTSPlayer.h"
#include "platform/pulse/PulseHardware.h"

namespace {

constexpr double seconds = 30;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// 80 ms frames of a 24 kHz voice-like tone, sent in real time as the application would.
template <class Send>
void pace(Send send) {
    const ovra::Bytes pcm = ovra::DSP::pcm16Data(ovra::DSP::sine(180, 24000, 0.08, 0.3));
    const auto start = std::chrono::steady_clock::now();
    const int frames = static_cast<int>(seconds / 0.08);
    for (int i = 0; i < frames; ++i) {
        send(pcm);
        std::this_thread::sleep_until(start + std::chrono::microseconds(80000LL * (i + 1)));
    }
}

void run(benchmark::State& state, bool withPlayer) {
    if (withPlayer && !std::getenv("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER not set: start scripts/services and source its env");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<ovra::PulseHardware> hw;
        std::unique_ptr<ovra::TTSPlayer> player;
        if (withPlayer) {
            hw = std::make_unique<ovra::PulseHardware>();
            player = std::make_unique<ovra::TTSPlayer>(*hw, 24000);
            player->enqueue(ovra::Bytes(3840, 0));  // open the stream before measuring
            player->queue().drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const double cpu0 = cpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        size_t sent = 0;
        pace([&](const ovra::Bytes& frame) {
            if (player) player->enqueue(frame);
            benchmark::DoNotOptimize(frame.data());
            ++sent;
        });
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = cpuSeconds() - cpu0;
        state.counters["cpuShareOfOneCore"] = cpu / wall;
        state.counters["framesSent"] = static_cast<double>(sent);
        if (player) {
            state.counters["queuedMsAtEnd"] = player->queuedMs();
            state.counters["lost"] = player->lostOutputDevice() ? 1 : 0;
            player->shutdown();
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(run, baseline_pacing_only, false)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(run, player_30s_continuous_speech, true)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_MAIN();
