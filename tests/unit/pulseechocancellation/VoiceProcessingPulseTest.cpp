// The echo-cancelled capture on the private audio server, whose microphone hears what the
// speaker sink plays through a loopback standing in for the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/pulse/PulseHardware.h"
#include "unit/pulseechocancellation/RigMeasures.h"
#include "unit/pulsehardware/PulseTestSupport.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;
using rig::Recording;
using rig::slice;

class VoiceProcessingPulseTest : public PulseServerTest {
protected:
    PulseHardware hw;
};

// The echo and the user's voice are two runs, so that two servers take them side by side.
TEST_F(VoiceProcessingPulseTest, SpeechPlayedDuringCaptureIsRemoved) {
    const auto f = rig::measureEchoAlone(hw, EchoCanceller::Settings{});
    std::printf("settled after %.2f s; echo %.1f dBFS plain: reduction %.1f dB\n", f.settledAfter,
                f.echoPlainDb, f.reductionDb);
    EXPECT_GT(f.echoPlainDb, -30);  // the echo path really carried the speech
    EXPECT_GE(f.reductionDb, 25.0);
}

TEST_F(VoiceProcessingPulseTest, TheUsersVoiceStaysWhileSpeechPlays) {
    const auto f = rig::measureToneInDoubleTalk(hw, EchoCanceller::Settings{});
    std::printf("settled after %.2f s; tone %.1f dBFS plain: loss %.1f dB\n", f.settledAfter,
                f.tonePlainDb, f.toneLossDb);
    EXPECT_GT(f.tonePlainDb, -26);
    EXPECT_LE(f.toneLossDb, 12.0);
}

TEST_F(VoiceProcessingPulseTest, AUserTalkingOverTheTranslationIsNotCutOff) {
    // High suppression turns the canceller half-duplex: the user's own voice then loses 30 dB
    // and more while the translation plays.
    const auto f = rig::measureTalker(hw, EchoCanceller::Settings{});
    std::printf("talker %.1f dB in plain; %.1f dB lost (waveform %.1f dB)\n", f.plainLevelDb,
                f.lossDb, f.waveformDb);
    std::printf(
        "captures %.2f s plain, %.2f s cancelled; talk handed over at %.2f s, heard at %.2f s\n",
        f.plainSeconds, f.cancelledSeconds, f.userAt, f.foundAt);
    EXPECT_GT(f.plainLevelDb, -3);
    EXPECT_LE(f.lossDb, 20.0);
}

TEST_F(VoiceProcessingPulseTest, TheRingPlaysOnTheOutputAndItsEchoIsRemoved) {
    // The speaker side is the ring's way out: what the ring holds reaches the speakers (and so
    // the plain microphone), but not the echo-cancelled one.
    Recording plain, cancelled;
    MicCapture mic(hw);
    auto capture = rig::makeCapture(hw, EchoCanceller::Settings{});
    auto& aec = *capture;
    aec.start(std::nullopt, cancelled.handler());
    mic.start(std::nullopt, plain.handler());
    const size_t start = plain.size();
    aec.playback().enqueue(rig::pcm16(synthetic::speechLike(24000, 8, 9, 0.1)));
    // The window starts once the canceller has settled, 3 s after the ring at the latest, and
    // ends 3 s later, by the recordings' own clock.
    ASSERT_TRUE(waitFor(
        [&] { return plain.size() >= start + 3 * 16000 || rig::settled(plain, cancelled); }, 10s));
    const size_t from = std::min(plain.size(), start + 3 * 16000);
    const size_t until = from + 3 * 16000;
    ASSERT_TRUE(waitFor([&] { return plain.size() >= until && cancelled.size() >= until; }, 10s));
    mic.stop();
    aec.stop();
    // Judged a quarter of a second at a time: on a loaded machine a stream that runs late
    // shifts the echo path, and the canceller takes a moment to find it again; a ring that
    // bypassed the canceller would leak in every quarter.
    std::vector<double> reductions;
    double heard = 0;
    for (size_t at = from; at < until; at += 4000) {
        const double t = static_cast<double>(at) / 16000;
        const double h = synthetic::rmsFrom(slice(plain.samples(), t, t + 0.25), 0);
        const double l = synthetic::rmsFrom(slice(cancelled.samples(), t, t + 0.25), 0);
        heard = std::max(heard, h);
        // A pause in the ring has no echo to judge.
        if (synthetic::db(h) > -40) reductions.push_back(synthetic::db(h / std::max(l, 1e-9)));
    }
    std::printf("settled after %.2f s; ring %.1f dBFS plain; reduction by quarter second:",
                static_cast<double>(from - start) / 16000, synthetic::db(heard));
    for (double r : reductions) std::printf(" %.1f", r);
    std::printf(" dB\n");
    std::sort(reductions.begin(), reductions.end());
    EXPECT_GT(synthetic::db(heard), -30);
    ASSERT_GE(reductions.size(), 4u);
    EXPECT_GE(reductions[(reductions.size() - 1) / 2], 20.0);  // the lower median
}

TEST_F(VoiceProcessingPulseTest, WithNothingPlayingTheMicrophoneStillFlows) {
    Recording cancelled;
    VoiceProcessingCapture aec(hw);
    aec.start(std::nullopt, cancelled.handler());
    auto voice = rig::sayIntoMicrophone(hw, synthetic::tone(48000, 48000 * 2, 500, 0.1));
    ASSERT_TRUE(waitFor([&] { return cancelled.size() > 16000 * 2; }, 5s));
    aec.stop();
    const auto got = slice(cancelled.samples(), 0.8, 1.8);
    EXPECT_GT(synthetic::db(synthetic::toneAmplitude(got, 0, 16000, 500)), -26);
}

TEST_F(VoiceProcessingPulseTest, AnOutputThatDisappearsEndsTheCaptureWithAnError) {
    const auto module = server.loadModule(
        "module-null-sink", "sink_name=ovra_tmp_out sink_properties=device.description=TempOut");
    ASSERT_TRUE(module);
    ASSERT_TRUE(setDefaultSink("ovra_tmp_out"));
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
    ASSERT_TRUE(server.unloadModule(*module));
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
