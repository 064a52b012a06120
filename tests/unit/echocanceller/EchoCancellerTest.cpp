#include <gtest/gtest.h>

#include <cstdio>

#include "SyntheticEcho.h"
#include "platform/EchoCanceller.h"
#include "platform/WebRTCVoiceProcessingUnit.h"

namespace ovra {
namespace {

using synthetic::Figures;

TEST(EchoCanceller, DefaultSettingsRemoveTheEchoAndKeepTheNearEndInDoubleTalk) {
    // Speech-like far end, echo 22-28 ms late (drifting), -8 dB with early reflections, both ends
    // fed block for block as the echo unit feeds them; figures taken after 3 s against the
    // unprocessed microphone.
    const Figures f = synthetic::measure(EchoCanceller::Settings{}, 30, 3, 10, 10);
    std::printf("echo reduction %.1f dB, near tone loss %.1f dB, near talker loss %.1f dB\n",
                f.echoReductionDb, f.nearLossDb, f.nearSpeechLossDb);
    EXPECT_GE(f.echoReductionDb, 25.0);
    EXPECT_LE(f.nearLossDb, 12.0);
    EXPECT_LE(f.nearSpeechLossDb, 12.0);
}

TEST(EchoCanceller, TheEchoUnitsMarginKeepsARealDevicesEchoFarEnoughBehind) {
    // On a real device the echo lags the monitor's play time by the air and the converters, a
    // few milliseconds. Fed block for block as the echo unit feeds it, the canceller keeps much
    // of such an echo; the unit's margin puts it far enough behind its reference. The extended
    // filter would need the echo further behind, and the microphone would wait for that.
    const double device = 2;
    const double paired = device + WebRTCVoiceProcessingUnit::alignMarginMs;
    auto removed = [](const EchoCanceller::Settings& settings, double lagMs) {
        const double db =
            synthetic::measure(settings, 14, 3, 10, 10, lagMs, lagMs, true).echoReductionDb;
        std::printf("%s filter, echo %.0f ms behind its reference: %.1f dB removed\n",
                    settings.extendedFilter ? "extended" : "default", lagMs, db);
        return db;
    };
    EchoCanceller::Settings extended;
    extended.extendedFilter = true;
    const double withMargin = removed({}, paired);
    EXPECT_LT(removed({}, device), 25.0);
    EXPECT_GE(withMargin, 35.0);
    EXPECT_LT(removed(extended, paired), withMargin - 10);
}

TEST(EchoCanceller, ReportsGainControlOffAndRefusesRatesTheEngineCannotRun) {
    EchoCanceller::Status status;
    auto canceller = EchoCanceller::make(EchoCanceller::Settings{}, &status);
    ASSERT_TRUE(canceller);
    EXPECT_TRUE(status);
    EXPECT_TRUE(canceller->agcDisabled());
    EXPECT_EQ(canceller->blockFrames(), 480u);

    for (int rate : {0, 44100, 96000}) {
        EchoCanceller::Settings settings;
        settings.sampleRate = rate;
        EchoCanceller::Status refused;
        EXPECT_FALSE(EchoCanceller::make(settings, &refused)) << rate;
        EXPECT_FALSE(refused) << rate;
        EXPECT_STREQ(refused.step, "echo canceller rate");
    }
}

TEST(EchoCanceller, PiecesOfAnySizeComeOutInWholeBlocksWithNothingLost) {
    EchoCanceller::Status status;
    auto canceller = EchoCanceller::make(EchoCanceller::Settings{}, &status);
    ASSERT_TRUE(canceller);
    const auto mic = synthetic::tone(48000, 48000, 440, 0.1);
    std::vector<float> out;
    size_t fed = 0;
    for (size_t piece : {1u, 479u, 700u, 1024u, 3u, 4096u, 333u}) {
        ASSERT_TRUE(canceller->processNearEnd(mic.data() + fed, piece, out));
        fed += piece;
        EXPECT_EQ(out.size() % 480, 0u);
        EXPECT_EQ(out.size() + canceller->pendingNearFrames(), fed);
    }
    std::vector<float> none;
    EXPECT_TRUE(canceller->processNearEnd(mic.data(), 0, none));
    EXPECT_TRUE(none.empty());
}

TEST(EchoCanceller, AFarEndThatRunsDryLeavesTheMicrophoneFlowing) {
    // The far end plays for 2 s and then stops arriving; the near-end tone keeps its level.
    EchoCanceller::Status status;
    auto canceller = EchoCanceller::make(EchoCanceller::Settings{}, &status);
    ASSERT_TRUE(canceller);
    const int rate = 48000;
    const auto far = synthetic::speechLike(rate, 2, 3, 0.1);
    const auto mic = synthetic::tone(rate, static_cast<size_t>(6 * rate), 1000, 0.05);
    const auto out = synthetic::runCanceller(*canceller, far, mic, rate);
    ASSERT_EQ(out.size(), mic.size());
    const size_t from = static_cast<size_t>(3 * rate);
    EXPECT_NEAR(synthetic::db(synthetic::toneAmplitude(out, from, rate, 1000) /
                              synthetic::toneAmplitude(mic, from, rate, 1000)),
                0.0, 1.0);
}

}  // namespace
}  // namespace ovra
