// The echo-cancelled capture on the private audio server, whose microphone hears what the
// speaker sink plays through a loopback standing in for the room.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/DSP.h"
#include "helper/MicCapture.h"
#include "helper/TTSPlayer.h"
#include "helper/VoiceProcessingCapture.h"
#include "platform/WebRTCVoiceProcessingUnit.h"
#include "platform/pulse/PulseHardware.h"
#include "runtime/HelperError.h"
#include "unit/aec/SyntheticEcho.h"
#include "unit/pulse/PulseTestSupport.h"

namespace ovra {
namespace {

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

std::vector<float> slice(const std::vector<float>& v, double from, double to) {
    const auto a = std::min(v.size(), static_cast<size_t>(from * 16000));
    const auto b = std::min(v.size(), static_cast<size_t>(to * 16000));
    return {v.begin() + static_cast<long>(a), v.begin() + static_cast<long>(b)};
}

Bytes pcm16(const std::vector<float>& samples) {
    std::vector<int16_t> ints;
    ints.reserve(samples.size());
    for (float s : samples) ints.push_back(static_cast<int16_t>(std::lround(s * 32767)));
    return DSP::pcm16Data(ints);
}

class VoiceProcessingPulseTest : public PulseServerTest {
protected:
    PulseHardware hw;
};

// The capture with the product's settings, or with the suppression level named by
// OVRA_TEST_AEC_SUPPRESSION ("low", "moderate", "high") to measure the others on this rig.
std::unique_ptr<VoiceProcessingCapture> makeCapture(AudioHardware& hw) {
    EchoCanceller::Settings settings;
    if (const char* level = std::getenv("OVRA_TEST_AEC_SUPPRESSION")) {
        const std::string name = level;
        if (name == "low") settings.suppression = EchoCanceller::Suppression::low;
        if (name == "moderate") settings.suppression = EchoCanceller::Suppression::moderate;
        if (name == "high") settings.suppression = EchoCanceller::Suppression::high;
    }
    return std::make_unique<VoiceProcessingCapture>(
        hw, [&hw, settings]() -> std::unique_ptr<VoiceProcessingUnit> {
            return std::make_unique<WebRTCVoiceProcessingUnit>(hw, settings);
        });
}

TEST_F(VoiceProcessingPulseTest, SpeechPlayedDuringCaptureIsRemovedAndTheUsersVoiceStays) {
    // The plain and the echo-cancelled capture hear the same run. The player speaks for 14 s
    // on the speakers; from 8.5 s on a tone is also written into the microphone (double talk).
    Recording plain, cancelled;
    MicCapture mic(hw);
    auto capture = makeCapture(hw);
    auto& aec = *capture;
    const auto info = aec.start(std::nullopt, cancelled.handler());
    mic.start(std::nullopt, plain.handler());
    EXPECT_EQ(info.deviceUID, "ovra_mic");
    EXPECT_EQ(info.outputDeviceUID, "ovra_speakers");
    EXPECT_FALSE(info.fellBack);
    EXPECT_TRUE(info.agcDisabled);

    TTSPlayer player(hw, 24000);
    const auto speech = synthetic::speechLike(24000, 14, 5, 0.1);
    const size_t start = plain.size();
    for (size_t at = 0; at < speech.size(); at += 1920) {
        const auto end = std::min(speech.size(), at + 1920);
        player.enqueue(pcm16(
            {speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(end)}));
    }
    std::this_thread::sleep_for(8500ms);
    PlaybackStreamOptions feed;
    feed.sink = "ovra_mic_feed";
    feed.streamName = "test voice";
    auto voice = hw.openPlaybackStream(feed, [](const HelperError&) {});
    voice->schedule(synthetic::tone(48000, 48000 * 5, 1000, 0.1), nullptr);
    std::this_thread::sleep_for(5500ms);
    mic.stop();
    aec.stop();
    player.shutdown();

    // Both recordings start together; measure from the playback's start.
    const double offset = static_cast<double>(start) / 16000;
    const auto p = plain.samples(), c = cancelled.samples();
    const double echoPlain = synthetic::rmsFrom(slice(p, offset + 3, offset + 8.3), 0);
    const double echoLeft = synthetic::rmsFrom(slice(c, offset + 3, offset + 8.3), 0);
    const double reduction = synthetic::db(echoPlain / echoLeft);
    const double tonePlain =
        synthetic::toneAmplitude(slice(p, offset + 9.1, offset + 13.3), 0, 16000, 1000);
    const double toneLeft =
        synthetic::toneAmplitude(slice(c, offset + 9.1, offset + 13.3), 0, 16000, 1000);
    const double loss = synthetic::db(tonePlain / toneLeft);
    std::printf("echo %.1f dBFS plain, %.1f dBFS cancelled: reduction %.1f dB; tone loss %.1f dB\n",
                synthetic::db(echoPlain), synthetic::db(echoLeft), reduction, loss);
    EXPECT_GT(synthetic::db(echoPlain), -30);  // the echo path really carried the speech
    EXPECT_GE(reduction, 25.0);
    EXPECT_GT(synthetic::db(tonePlain), -26);
    EXPECT_LE(loss, 12.0);
}

// Where `part` of a known signal lies in a recording: the lag in [from, to) that correlates best.
long bestLag(const std::vector<float>& recording, const std::vector<float>& part, long from,
             long to) {
    long best = from;
    double bestScore = -1;
    for (long lag = std::max(0L, from); lag < to; ++lag) {
        if (static_cast<size_t>(lag) + part.size() > recording.size()) break;
        double dot = 0;
        for (size_t i = 0; i < part.size(); ++i)
            dot += recording[static_cast<size_t>(lag) + i] * part[i];
        if (dot > bestScore) {
            bestScore = dot;
            best = lag;
        }
    }
    return best;
}

// The level of a known signal inside a recording, in dB against the signal itself: the
// least-squares projection of the recording onto it at the given lag.
double levelIn(const std::vector<float>& recording, const std::vector<float>& signal, long lag) {
    double dot = 0, energy = 0;
    for (size_t i = 0; i < signal.size(); ++i) {
        const size_t at = static_cast<size_t>(lag) + i;
        if (at >= recording.size()) break;
        dot += recording[at] * signal[i];
        energy += static_cast<double>(signal[i]) * signal[i];
    }
    return synthetic::db(std::max(dot, 1e-12) / energy);
}

TEST_F(VoiceProcessingPulseTest, AUserTalkingOverTheTranslationKeepsTheirVoice) {
    // Simultaneous interpretation: the user speaks while the translation plays. The talker's own
    // waveform is found in both recordings and its level compared.
    Recording plain, cancelled;
    MicCapture mic(hw);
    auto capture = makeCapture(hw);
    auto& aec = *capture;
    aec.start(std::nullopt, cancelled.handler());
    mic.start(std::nullopt, plain.handler());
    TTSPlayer player(hw, 24000);
    const auto speech = synthetic::speechLike(24000, 9, 5, 0.1);
    for (size_t at = 0; at < speech.size(); at += 1920) {
        const auto end = std::min(speech.size(), at + 1920);
        player.enqueue(pcm16(
            {speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(end)}));
    }
    std::this_thread::sleep_for(3500ms);
    const auto talker = synthetic::speechLike(48000, 5, 31, 0.05);
    PlaybackStreamOptions feed;
    feed.sink = "ovra_mic_feed";
    feed.streamName = "test voice";
    auto voice = hw.openPlaybackStream(feed, [](const HelperError&) {});
    const long scheduledAt = static_cast<long>(plain.size());
    voice->schedule(talker, nullptr);
    std::this_thread::sleep_for(5500ms);
    mic.stop();
    aec.stop();
    player.shutdown();

    const auto reference = synthetic::to16k(talker, 48000);
    const std::vector<float> window(reference.begin() + 16000, reference.begin() + 64000);
    const auto p = plain.samples(), c = cancelled.samples();
    const long plainLag = bestLag(p, window, scheduledAt, scheduledAt + 24000);
    const long cancelledLag = bestLag(c, window, plainLag - 1600, plainLag + 1600);
    // The plain path carries the talker whole (its waveform is there at full level); in the
    // cancelled recording the talker's level is what its window holds beyond the residual echo
    // of the second before it.
    const double plainLevel = levelIn(p, window, plainLag);
    auto power = [](const std::vector<float>& v, long from, size_t count) {
        const double r = synthetic::rmsFrom(
            std::vector<float>(v.begin() + from, v.begin() + from + static_cast<long>(count)), 0);
        return r * r;
    };
    const double residual = power(c, cancelledLag - 16000, 16000);
    const double talkerPower = std::max(power(c, cancelledLag, window.size()) - residual, 1e-24);
    const double loss =
        synthetic::db(synthetic::rmsFrom(window, 0) / std::sqrt(talkerPower)) + plainLevel;
    std::printf("talker %.1f dB in plain; in cancelled %.1f dB lost (waveform match %.1f dB)\n",
                plainLevel, loss, levelIn(c, window, cancelledLag));
    EXPECT_GT(plainLevel, -3);
    EXPECT_LE(loss, 12.0);
}

TEST_F(VoiceProcessingPulseTest, TheRingPlaysOnTheOutputAndItsEchoIsRemoved) {
    // The speaker side is the ring's way out: what the ring holds reaches the speakers (and so
    // the plain microphone), but not the echo-cancelled one.
    Recording plain, cancelled;
    MicCapture mic(hw);
    auto capture = makeCapture(hw);
    auto& aec = *capture;
    aec.start(std::nullopt, cancelled.handler());
    mic.start(std::nullopt, plain.handler());
    const size_t start = plain.size();
    aec.playback().enqueue(pcm16(synthetic::speechLike(24000, 6, 9, 0.1)));
    std::this_thread::sleep_for(6500ms);
    mic.stop();
    aec.stop();
    const double offset = static_cast<double>(start) / 16000;
    const double heard = synthetic::rmsFrom(slice(plain.samples(), offset + 3, offset + 6), 0);
    const double left = synthetic::rmsFrom(slice(cancelled.samples(), offset + 3, offset + 6), 0);
    EXPECT_GT(synthetic::db(heard), -30);
    EXPECT_GE(synthetic::db(heard / left), 20.0);
}

TEST_F(VoiceProcessingPulseTest, WithNothingPlayingTheMicrophoneStillFlows) {
    Recording cancelled;
    VoiceProcessingCapture aec(hw);
    aec.start(std::nullopt, cancelled.handler());
    PlaybackStreamOptions feed;
    feed.sink = "ovra_mic_feed";
    auto voice = hw.openPlaybackStream(feed, [](const HelperError&) {});
    voice->schedule(synthetic::tone(48000, 48000 * 2, 500, 0.1), nullptr);
    ASSERT_TRUE(waitFor([&] { return cancelled.size() > 16000 * 2; }, 5s));
    aec.stop();
    const auto got = slice(cancelled.samples(), 0.8, 1.8);
    EXPECT_GT(synthetic::db(synthetic::toneAmplitude(got, 0, 16000, 500)), -26);
}

TEST_F(VoiceProcessingPulseTest, AnOutputThatDisappearsEndsTheCaptureWithAnError) {
    const std::string module = pactl(
        "load-module module-null-sink sink_name=ovra_tmp_out "
        "sink_properties=device.description=TempOut");
    ASSERT_FALSE(module.empty());
    pactl("set-default-sink ovra_tmp_out");
    Recording cancelled;
    std::mutex m;
    std::vector<HelperError> errors;
    VoiceProcessingCapture aec(hw);
    aec.onError = [&](const HelperError& e) {
        std::lock_guard guard(m);
        errors.push_back(e);
    };
    const auto info = aec.start(std::nullopt, cancelled.handler());
    EXPECT_EQ(info.outputDeviceUID, "ovra_tmp_out");
    ASSERT_TRUE(waitFor([&] { return cancelled.size() > 1600; }));
    pactl("unload-module " + module);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(m);
        return !errors.empty();
    }));
    const auto stopping = std::chrono::steady_clock::now();
    aec.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    std::lock_guard guard(m);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), "aec_failed");
    EXPECT_EQ(errors[0].message().rfind("output device lost: ", 0), 0u) << errors[0].message();
}

TEST_F(VoiceProcessingPulseTest, AnOutputGivenAsTheInputIsRefusedAndTheDefaultInputUsed) {
    Recording cancelled;
    VoiceProcessingCapture aec(hw);
    const auto info = aec.start("ovra_headphones", cancelled.handler());
    EXPECT_EQ(info.deviceUID, "ovra_mic");
    EXPECT_TRUE(info.fellBack);
    aec.stop();
}

}  // namespace
}  // namespace ovra
