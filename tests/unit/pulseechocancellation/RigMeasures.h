#pragma once

// Measurements of the echo-cancelled capture on the private audio server, whose microphone
// hears its feed sink and, through a loopback standing in for the room, the speaker sink. Each
// compares the echo-cancelled capture with a plain capture of the same run. Shared by the
// server tests and the settings benchmark.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../echocanceller/SyntheticEcho.h"
#include "core/DSP.h"
#include "helper/audio/MicCapture.h"
#include "helper/audio/TTSPlayer.h"
#include "helper/audio/VoiceProcessingCapture.h"
#include "platform/WebRTCVoiceProcessingUnit.h"
#include "runtime/HelperError.h"

namespace ovra::rig {

using namespace std::chrono_literals;

// Everything a capture hands over, as floats at 16 kHz.
class Recording {
public:
    std::function<void(const Bytes&)> handler() {
        return [this](const Bytes& pcm) {
            std::lock_guard guard(mutex_);
            for (int16_t s : DSP::int16Samples(pcm)) samples_.push_back(s / 32768.0f);
        };
    }
    std::vector<float> samples() {
        std::lock_guard guard(mutex_);
        return samples_;
    }
    size_t size() {
        std::lock_guard guard(mutex_);
        return samples_.size();
    }

private:
    std::mutex mutex_;
    std::vector<float> samples_;
};

inline std::vector<float> slice(const std::vector<float>& v, double from, double to) {
    const auto a = std::min(v.size(), static_cast<size_t>(from * 16000));
    const auto b = std::min(v.size(), static_cast<size_t>(to * 16000));
    return {v.begin() + static_cast<long>(a), v.begin() + static_cast<long>(b)};
}

inline Bytes pcm16(const std::vector<float>& samples) {
    std::vector<int16_t> ints;
    ints.reserve(samples.size());
    for (float s : samples) ints.push_back(static_cast<int16_t>(std::lround(s * 32767)));
    return DSP::pcm16Data(ints);
}

// c[m] = sum over i of a[m + i] * b[i] for m in [0, count), by FFT: the same figures as the
// direct sums (to rounding) in a few milliseconds instead of seconds of arithmetic.
inline std::vector<double> crossCorrelation(const float* a, size_t aSize, const float* b,
                                            size_t bSize, size_t count) {
    using Complex = std::complex<double>;
    size_t n = 1;
    while (n < aSize + bSize) n <<= 1;
    std::vector<Complex> fa(n), fb(n);
    std::copy(a, a + aSize, fa.begin());
    std::copy(b, b + bSize, fb.begin());
    DSP::fft(fa, false);
    DSP::fft(fb, false);
    for (size_t i = 0; i < n; ++i) fa[i] *= std::conj(fb[i]);
    DSP::fft(fa, true);
    std::vector<double> c(count);
    for (size_t m = 0; m < count; ++m) c[m] = fa[m].real() / static_cast<double>(n);
    return c;
}

// Where `part` of a known signal lies in a recording: the lag in [from, to) that correlates best
// (the first such), among the lags at which the whole part lies inside the recording.
inline long bestLag(const std::vector<float>& recording, const std::vector<float>& part, long from,
                    long to) {
    const long begin = std::max(0L, from);
    const long end =
        std::min(to, static_cast<long>(recording.size()) - static_cast<long>(part.size()) + 1);
    if (end <= begin) return from;
    const size_t count = static_cast<size_t>(end - begin);
    const auto c = crossCorrelation(recording.data() + begin, count + part.size() - 1, part.data(),
                                    part.size(), count);
    return begin + static_cast<long>(std::max_element(c.begin(), c.end()) - c.begin());
}

// The projection of a recording onto a known signal at the given lag: their dot product and the
// signal's energy.
struct Projection {
    double dot = 0, energy = 0;
};

inline Projection projectionAt(const std::vector<float>& recording,
                               const std::vector<float>& signal, long lag) {
    Projection p;
    for (size_t i = 0; i < signal.size(); ++i) {
        const size_t at = static_cast<size_t>(lag) + i;
        if (at >= recording.size()) break;
        p.dot += recording[at] * signal[i];
        p.energy += static_cast<double>(signal[i]) * signal[i];
    }
    return p;
}

// The level of a known signal inside a recording, in dB against the signal itself: the
// least-squares projection of the recording onto it at the given lag.
inline double levelIn(const std::vector<float>& recording, const std::vector<float>& signal,
                      long lag) {
    const Projection p = projectionAt(recording, signal, lag);
    return synthetic::db(std::max(p.dot, 1e-12) / p.energy);
}

// Likewise, with each half second of the signal placed at its own best lag within 50 ms of the
// given one: on a loaded machine a stream that runs dry or a capture that falls behind shifts
// the rest of a recording by some milliseconds, which a single lag reads as the signal lost.
inline double levelAcrossShifts(const std::vector<float>& recording,
                                const std::vector<float>& signal, long lag) {
    constexpr long kBlock = 8000, kSlack = 800;
    Projection total;
    for (long at = 0; at < static_cast<long>(signal.size()); at += kBlock) {
        const auto end = std::min(static_cast<long>(signal.size()), at + kBlock);
        const std::vector<float> block(signal.begin() + at, signal.begin() + end);
        const long blockLag = bestLag(recording, block, lag + at - kSlack, lag + at + kSlack + 1);
        const Projection p = projectionAt(recording, block, blockLag);
        total.dot += p.dot;
        total.energy += p.energy;
    }
    return synthetic::db(std::max(total.dot, 1e-12) / total.energy);
}

// An echo-cancelled capture with these canceller settings.
inline std::unique_ptr<VoiceProcessingCapture> makeCapture(AudioHardware& hw,
                                                           EchoCanceller::Settings settings) {
    return std::make_unique<VoiceProcessingCapture>(
        hw, [&hw, settings]() -> std::unique_ptr<VoiceProcessingUnit> {
            return std::make_unique<WebRTCVoiceProcessingUnit>(hw, settings);
        });
}

// Speech as the application sends it to the player, in 80 ms chunks of 24 kHz PCM.
inline void speak(TTSPlayer& player, const std::vector<float>& speech) {
    for (size_t at = 0; at < speech.size(); at += 1920) {
        const auto end = std::min(speech.size(), at + 1920);
        player.enqueue(pcm16(
            {speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(end)}));
    }
}

// Something the user says: played into the microphone's feed.
inline std::unique_ptr<PlaybackStream> sayIntoMicrophone(AudioHardware& hw,
                                                         std::vector<float> samples48k) {
    PlaybackStreamOptions feed;
    feed.sink = "ovra_mic_feed";
    feed.streamName = "test voice";
    auto voice = hw.openPlaybackStream(feed, [](const HelperError&) {});
    voice->schedule(std::move(samples48k), nullptr);
    return voice;
}

// A plain and an echo-cancelled capture of the same microphone, and the player speaking `speech`
// (24 kHz) on the default output. The run's origin is the moment the speech is handed over or,
// with `settleWithin`, the moment the canceller has settled on it but no later than that many
// seconds after. `user` is written into the microphone once the plain capture has heard
// `userAfter` seconds from the origin, and both captures run until each holds `until` seconds from
// it. The waits follow the captures' own clock, not wall time: on a busy machine a stream may
// start or deliver late, and the measures judge stretches of the recordings.
struct SideBySide {
    std::vector<float> plain, cancelled;
    double speechAt = 0;  // seconds into the recordings when the speech was handed over
    double origin = 0;    // likewise for the run's origin
    double userAt = 0;    // likewise for the user's part
};

// Settled: over the last second that both captures hold, the echo-cancelled one is this much
// quieter than the plain one (which must hold speech, not a pause).
constexpr double kSettledDb = 40;

inline bool settled(Recording& plain, Recording& cancelled) {
    const size_t n = std::min(plain.size(), cancelled.size());
    if (n < 16000) return false;
    const auto last = [n](const std::vector<float>& v) {
        return std::vector<float>(v.begin() + static_cast<long>(n - 16000),
                                  v.begin() + static_cast<long>(n));
    };
    const double heard = synthetic::rmsFrom(last(plain.samples()), 0);
    const double left = synthetic::rmsFrom(last(cancelled.samples()), 0);
    return synthetic::db(heard) > -40 && synthetic::db(heard / std::max(left, 1e-9)) >= kSettledDb;
}

inline SideBySide record(AudioHardware& hw, EchoCanceller::Settings settings,
                         const std::vector<float>& speech, double userAfter,
                         std::vector<float> user, double until, double settleWithin = 0) {
    Recording plain, cancelled;
    MicCapture mic(hw);
    auto aec = makeCapture(hw, settings);
    aec->start(std::nullopt, cancelled.handler());
    mic.start(std::nullopt, plain.handler());
    TTSPlayer player(hw, 24000);
    SideBySide run;
    run.speechAt = static_cast<double>(plain.size()) / 16000;
    speak(player, speech);
    auto holds = [&](Recording& r, double seconds) {
        return r.size() >= static_cast<size_t>((run.origin + seconds) * 16000);
    };
    auto waitUntil = [](auto pred, double bound) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
        while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    };
    run.origin = run.speechAt;
    if (settleWithin > 0) {
        waitUntil([&] { return holds(plain, settleWithin) || settled(plain, cancelled); },
                  settleWithin + 5);
        run.origin =
            std::min(static_cast<double>(plain.size()) / 16000, run.speechAt + settleWithin);
    }
    std::unique_ptr<PlaybackStream> voice;
    if (!user.empty()) {
        waitUntil([&] { return holds(plain, userAfter); }, userAfter + 5);
        run.userAt = static_cast<double>(plain.size()) / 16000;
        voice = sayIntoMicrophone(hw, std::move(user));
    }
    waitUntil([&] { return holds(plain, until) && holds(cancelled, until); }, until + 5);
    mic.stop();
    aec->stop();
    player.shutdown();
    run.plain = plain.samples();
    run.cancelled = cancelled.samples();
    return run;
}

struct EchoFigures {
    double echoPlainDb = 0;   // level of the speech's echo in the plain capture
    double reductionDb = 0;   // how much quieter it is in the echo-cancelled capture
    double tonePlainDb = 0;   // level of the user's tone in the plain capture
    double toneLossDb = 0;    // how much of it the echo-cancelled capture lost in double talk
    double settledAfter = 0;  // seconds of speech the canceller took to settle, if waited for
};

// The speech's echo over seconds `from` to `to` after the run's origin.
inline void measureEcho(const SideBySide& run, double from, double to, EchoFigures& f) {
    const double echoPlain =
        synthetic::rmsFrom(slice(run.plain, run.origin + from, run.origin + to), 0);
    const double echoLeft =
        synthetic::rmsFrom(slice(run.cancelled, run.origin + from, run.origin + to), 0);
    f.echoPlainDb = synthetic::db(echoPlain);
    f.reductionDb = synthetic::db(echoPlain / echoLeft);
}

// The user's 1 kHz tone over seconds `from` to `to` after the run's origin.
inline void measureTone(const SideBySide& run, double from, double to, EchoFigures& f) {
    auto level = [&](const std::vector<float>& v) {
        return synthetic::toneAmplitude(slice(v, run.origin + from, run.origin + to), 0, 16000,
                                        1000);
    };
    const double tonePlain = level(run.plain);
    f.tonePlainDb = synthetic::db(tonePlain);
    f.toneLossDb = synthetic::db(tonePlain / level(run.cancelled));
}

// The player speaks for 14 s on the speakers; from 8.5 s on a tone is also written into the
// microphone. Echo measured over 3 to 8.3 s after the speech starts, the tone over 9.1 to 13.3 s.
inline EchoFigures measureEchoAndTone(AudioHardware& hw, EchoCanceller::Settings settings) {
    const auto run = record(hw, settings, synthetic::speechLike(24000, 14, 5, 0.1), 8.5,
                            synthetic::tone(48000, 48000 * 5, 1000, 0.1), 14);
    EchoFigures f;
    measureEcho(run, 3, 8.3, f);
    measureTone(run, 9.1, 13.3, f);
    return f;
}

// The two halves of the measure above, each a run of its own, so that two servers take them side
// by side. Each gives the canceller at most the 3 s the measure above gives it to settle, and
// starts its window once it has settled: the echo of the same speech with nothing else in the
// microphone over 5.3 s (a canceller that only just settled needs the length: over 3.3 s such
// runs fell to 23 dB)...
inline EchoFigures measureEchoAlone(AudioHardware& hw, EchoCanceller::Settings settings) {
    const auto run = record(hw, settings, synthetic::speechLike(24000, 8.5, 5, 0.1), 0, {}, 5.4, 3);
    EchoFigures f;
    f.settledAfter = run.origin - run.speechAt;
    measureEcho(run, 0, 5.3, f);
    return f;
}

// ...and the tone in double talk, written into the microphone half a second later and measured
// over its seconds 0.6 to 2.8: a steady tone's level needs no more.
inline EchoFigures measureToneInDoubleTalk(AudioHardware& hw, EchoCanceller::Settings settings) {
    const auto run = record(hw, settings, synthetic::speechLike(24000, 8.5, 5, 0.1), 0.5,
                            synthetic::tone(48000, 48000 * 5, 1000, 0.1), 3.4, 3);
    EchoFigures f;
    f.settledAfter = run.origin - run.speechAt;
    measureTone(run, 1.1, 3.3, f);
    return f;
}

struct TalkerFigures {
    double plainLevelDb = 0;  // the talker's waveform in the plain capture, against itself
    double lossDb = 0;        // the talker's level lost in the echo-cancelled capture
    double waveformDb = 0;    // the talker's waveform in the echo-cancelled capture
    // Seconds: each capture's length, when the talk was handed over, where it was found.
    double plainSeconds = 0, cancelledSeconds = 0, userAt = 0, foundAt = 0;
};

// Simultaneous interpretation: the user talks for 5 s over played speech. The speech is the last
// 8.5 s of a 10.5 s utterance and the talk starts 3 s into it, so that the user talks over the
// utterance's seconds 5 to 10 after the canceller had 3 s to settle; the recordings end once
// they hold seconds 1 to 4 of the talk and room for its delay. The talker's waveform is located
// in both recordings; in the echo-cancelled one its level over seconds 1 to 4 of the talk is what
// that window holds beyond the residual echo of the second before the talk.
inline TalkerFigures measureTalker(AudioHardware& hw, EchoCanceller::Settings settings) {
    const auto talker = synthetic::speechLike(48000, 5, 31, 0.05);
    const auto utterance = synthetic::speechLike(24000, 10.5, 5, 0.1);
    const std::vector<float> speech(utterance.begin() + 2 * 24000, utterance.end());
    const auto run = record(hw, settings, speech, 3, talker, 3 + 4 + 0.4);
    const long scheduledAt = static_cast<long>(run.userAt * 16000);
    const auto reference = synthetic::to16k(talker, 48000);
    const std::vector<float> window(reference.begin() + 16000, reference.begin() + 64000);
    const auto &p = run.plain, &c = run.cancelled;
    const long plainLag = bestLag(p, window, scheduledAt, scheduledAt + 24000);
    const long cancelledLag = bestLag(c, window, plainLag - 1600, plainLag + 1600);
    auto power = [](const std::vector<float>& v, long from, size_t count) {
        if (from < 0 || static_cast<size_t>(from) + count > v.size()) return 0.0;
        const double r = synthetic::rmsFrom(
            std::vector<float>(v.begin() + from, v.begin() + from + static_cast<long>(count)), 0);
        return r * r;
    };
    TalkerFigures f;
    f.plainLevelDb = levelAcrossShifts(p, window, plainLag);
    const double residual = power(c, cancelledLag - 16000 - 16800, 16000);
    const double talkerPower = std::max(power(c, cancelledLag, window.size()) - residual, 1e-24);
    f.lossDb =
        synthetic::db(synthetic::rmsFrom(window, 0) / std::sqrt(talkerPower)) + f.plainLevelDb;
    f.waveformDb = levelIn(c, window, cancelledLag);
    f.plainSeconds = static_cast<double>(p.size()) / 16000;
    f.cancelledSeconds = static_cast<double>(c.size()) / 16000;
    f.userAt = run.userAt;
    f.foundAt = static_cast<double>(plainLag - 16000) / 16000;
    return f;
}

}  // namespace ovra::rig
