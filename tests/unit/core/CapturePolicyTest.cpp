#include <gtest/gtest.h>

#include <vector>

#include "core/DSP.h"
#include "core/EchoCancellationFallback.h"
#include "core/LevelMeter.h"
#include "core/MixInput.h"

using namespace ovra;

namespace {

// One uplink frame (1280 samples) starting with `head`, the rest filled with `fill`.
Bytes frame(std::vector<int16_t> head, int16_t fill = 0) {
    head.resize(1280, fill);
    return DSP::pcm16Data(head);
}

}  // namespace

TEST(LevelMeter, RoundsAndFloorsTheLevel) {
    struct Case {
        const char* name;
        Bytes frame;
        LevelMeter::Level level;
    };
    const Case cases[] = {
        {"silence", frame({}), {0, -120}},
        {"half scale", frame({}, 16384), {0.5, -6.0}},
        {"full scale", frame({}, -32768), {1, 0}},
        // Both below the fourth place of rms: one is still a level, the other silence.
        {"one step everywhere", frame({}, 1), {0, -90.3}},
        {"two steps", frame({1, 1}), {0, -118.4}},
        {"one step", frame({1}), {0, -120}},
    };
    for (const Case& c : cases) EXPECT_EQ(LevelMeter::measure(c.frame), c.level) << c.name;
}

TEST(LevelMeter, ReportsEverySecondFrameFromTheFirstAfterAReset) {
    LevelMeter meter;
    const Bytes loud = frame({}, 16384);
    EXPECT_FALSE(meter.frame(frame({})));
    EXPECT_EQ(meter.frame(loud), (LevelMeter::Level{0.5, -6.0}));  // the frame it is given
    EXPECT_FALSE(meter.frame(loud));
    EXPECT_TRUE(meter.frame(loud));
    EXPECT_FALSE(meter.frame(loud));
    meter.reset();
    EXPECT_FALSE(meter.frame(loud));
    EXPECT_TRUE(meter.frame(loud));
}

TEST(EchoCancellationFallback, KeepsOnlyTheCodesThePlainMicrophoneShares) {
    const std::pair<const char*, const char*> cases[] = {
        {"microphone_permission", "microphone_permission"},
        {"no_input_device", "no_input_device"},
        {"aec_failed", "aec_failed"},
        {"aec_unavailable", "aec_failed"},
        {"coreaudio", "aec_failed"},
        {"internal", "aec_failed"},
        {"", "aec_failed"},
    };
    for (const auto& [code, reported] : cases)
        EXPECT_EQ(EchoCancellationFallback::errorCode(code), reported) << code;
}

TEST(MixInput, PrimesDropsTheBacklogAndPrimesAgainAfterRunningDry) {
    // Runs a script of appends (+n samples valued by their order) and takes (-n samples into a
    // zero mix), and checks what each take added.
    struct Step {
        int count;                 // > 0: append that many; < 0: take that many
        std::vector<float> added;  // for a take: what it added to the mix
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"gathers until primed", {{2, {}}, {-2, {0, 0}}, {1, {}}, {-2, {1, 2}}}},
        {"takes what there is, then gathers again",
         {{3, {}}, {-2, {1, 2}}, {-2, {3, 0}}, {2, {}}, {-2, {0, 0}}, {1, {}}, {-3, {4, 5, 6}}}},
        {"keeps the newest of a backlog", {{7, {}}, {-5, {3, 4, 5, 6, 7}}}},
        {"nothing while never fed", {{-2, {0, 0}}}},
    };
    for (const Case& c : cases) {
        MixInput input(/*prime*/ 3, /*backlog*/ 5);
        float next = 1;
        for (const Step& step : c.steps) {
            if (step.count > 0) {
                std::vector<float> samples;
                for (int i = 0; i < step.count; ++i) samples.push_back(next++);
                input.append(samples.data(), samples.size());
                continue;
            }
            std::vector<float> mix(static_cast<size_t>(-step.count), 0.0f);
            input.addTo(mix.data(), mix.size());
            EXPECT_EQ(mix, step.added) << c.name;
        }
    }
    // It adds to what the mix holds already.
    MixInput input(1, 10);
    const float samples[] = {0.25f, 0.5f};
    input.append(samples, 2);
    std::vector<float> mix = {1, 1};
    input.addTo(mix.data(), mix.size());
    EXPECT_EQ(mix, (std::vector<float>{1.25f, 1.5f}));
    // Cleared, it forgets what waits and gathers again.
    input.append(samples, 2);
    EXPECT_TRUE(input.ready());
    input.clear();
    EXPECT_FALSE(input.ready());
    EXPECT_EQ(input.waiting(), 0u);
    input.append(samples, 1);
    EXPECT_TRUE(input.ready());
    EXPECT_EQ(MixInput::samplesFor(48000, 20, 2), 1920u);
    EXPECT_EQ(MixInput::samplesFor(44100, 300, 2), 26460u);
}

TEST(MixInput, FadesInEachTimeItJoins) {
    // Stereo, primed at one frame, fading over three frames.
    MixInput input(/*prime*/ 2, /*backlog*/ 100, /*fadeFrames*/ 3, /*channels*/ 2);
    const std::vector<float> ones(10, 1.0f);
    for (int join = 0; join < 2; ++join) {
        input.append(ones.data(), ones.size());
        // Taken in two pieces: the fade goes on across takes.
        std::vector<float> mix(12, 0.0f);
        input.addTo(mix.data(), 4);
        input.addTo(mix.data() + 4, 8);
        for (size_t frame = 0; frame < 3; ++frame) {
            EXPECT_EQ(mix[2 * frame], mix[2 * frame + 1]) << "both channels alike";
            EXPECT_GT(mix[2 * frame], 0.0f);
            EXPECT_LT(mix[2 * frame], 1.0f);
            if (frame > 0) {
                EXPECT_GT(mix[2 * frame], mix[2 * frame - 2]);
            }
        }
        EXPECT_EQ(std::vector<float>(mix.begin() + 6, mix.begin() + 10),
                  std::vector<float>(4, 1.0f))
            << "join " << join;
        EXPECT_EQ(mix[10], 0.0f) << "ran dry: gathers again, and fades in again when it rejoins";
        EXPECT_FALSE(input.primed());
    }
}
