/*
 * Checks the measuring half of the echo self-test on audio built in memory: finding the samples in
 * a WAV file, scaling and slicing clips, the player's arguments, and the search for a reference
 * inside a recording. Small builders make the WAV bytes and seeded noise that the tests feed in,
 * and maxCorrelationDirect is the yardstick for maxCorrelation where rounding matters. Many sizes
 * below hang on the same limits: lags 0 to 11,999, more than 8,000 samples to compare, and at most
 * 64,000 of the reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "core/DSP.h"
#include "helper/tools/SelfTestAEC.h"
#include "helper/tools/Slices.h"

using namespace ovra;
using namespace ovra::SelfTestAEC;

namespace {

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The size is passed apart from the body so that a case can declare a length its bytes do not
// have. No pad byte follows an odd body: the case must add it.
Bytes chunk(const std::string& id, uint32_t size, const Bytes& body) {
    Bytes out(id.begin(), id.end());
    const Bytes s = le32(size);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The RIFF size stays 0 and the cases still expect their data, so the walk must not depend on it.
const Bytes header = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};

TEST(AECMeasuresTest, WavPCMWalksTheChunks) {
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> pcm;
    };
    // In the wrapping case junk starts at byte 12 and data at byte 20. In 32 bits, 12 + 8 +
    // 0xFFFFFFFF + 1 pad byte comes back to exactly 20, so a wrapped offset would find the data
    // chunk instead of giving nullopt.
    const std::vector<Case> cases = {
        {"twelve bytes", header, std::nullopt},
        {"data first", join({header, chunk("data", 4, {1, 2, 3, 4})}), Bytes{1, 2, 3, 4}},
        {"odd chunk and its pad byte skipped",
         join({header, chunk("LIST", 3, {9, 9, 9}), Bytes{0}, chunk("data", 2, {5, 6})}),
         Bytes{5, 6}},
        {"data running past the end", join({header, chunk("data", 100, {7, 8})}), Bytes{7, 8}},
        {"no data chunk", join({header, chunk("fmt ", 2, {1, 2})}), std::nullopt},
        {"chunk header cut short", join({header, Bytes{'d', 'a', 't', 'a', 1}}), std::nullopt},
        {"not a RIFF header", join({Bytes(12, 0xEE), chunk("data", 2, {3, 4})}), Bytes{3, 4}},
        {"size that would wrap",
         join({header, chunk("junk", 0xFFFFFFFF, {}), chunk("data", 1, {1})}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wavPCM(c.file), c.pcm);
    }
}

TEST(AECMeasuresTest, NormalizedScalesThePeakToNineTenths) {
    // With a peak of 0 there is no factor to scale by, so the input comes back as it was, even the
    // stray byte after the one whole sample in the third case.
    EXPECT_EQ(normalized({}), Bytes{});
    EXPECT_EQ(normalized(Bytes(10, 0)), Bytes(10, 0));
    EXPECT_EQ(normalized(Bytes{0, 0, 1}), (Bytes{0, 0, 1}));

    // The target is 0.9 * 32767 = 29490.3, a factor of 294.903 for a peak of 100. The sample 1
    // becomes 294.9 and must be rounded to 295, not cut to 294.
    const auto scaled = DSP::int16Samples(normalized(DSP::pcm16Data({100, -50, 1, 0})));
    EXPECT_EQ(scaled, (std::vector<int16_t>{29490, -14745, 295, 0}));

    // -32768 counts as a peak of 32768.
    const auto fromMin = DSP::int16Samples(normalized(DSP::pcm16Data({-32768, 16384})));
    EXPECT_EQ(fromMin, (std::vector<int16_t>{-29490, 14745}));
}

TEST(AECMeasuresTest, ClipsGoToThePlayerInSlices) {
    std::vector<size_t> sizes;
    Bytes joined;
    Bytes clip(10000);
    // The pattern repeats after 256 bytes and 4,800 is no multiple of that, so slices delivered in
    // the wrong order would show in the joined bytes.
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<uint8_t>(i * 7);
    forEachSlice(clip, playerSliceBytes, [&](Bytes slice) {
        sizes.push_back(slice.size());
        joined.insert(joined.end(), slice.begin(), slice.end());
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{4800, 4800, 400}));
    EXPECT_EQ(joined, clip);
    forEachSlice({}, playerSliceBytes, [&](Bytes) { FAIL() << "no slice for no audio"; });
}

TEST(AECMeasuresTest, PlayerVolumeFollowsTheServersCubicScale) {
    EXPECT_EQ(playerArguments("/f.wav", 1.0f),
              (std::vector<std::string>{"--volume=65536", "/f.wav"}));
    // The argument is the cube root of the volume times 65536: 0.125 gives 0.5 and 32768, and 0.5
    // gives 0.7937 and, rounded, 52016.
    EXPECT_EQ(playerArguments("/f.wav", 0.125f)[0], "--volume=32768");
    EXPECT_EQ(playerArguments("/f.wav", 0.0f)[0], "--volume=0");
    EXPECT_EQ(playerArguments("/f.wav", 0.5f)[0], "--volume=52016");
}

// The same seed gives the same samples again, so tests use different seeds for unrelated audio.
// The amplitude must stay within 32767 for the cast to keep the value.
std::vector<int16_t> noise(size_t n, unsigned seed, int amplitude = 8000) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> out(n);
    for (auto& v : out) v = static_cast<int16_t>(d(rng));
    return out;
}

TEST(AECMeasuresTest, CorrelationOfACopyIsOneAtLagZero) {
    const auto reference = noise(30000, 1);
    EXPECT_NEAR(maxCorrelation(reference, reference), 1.0, 1e-5);
}

TEST(AECMeasuresTest, CorrelationFindsADelayedQuieterEcho) {
    const auto reference = noise(20000, 2);
    // The echo comes 5,000 samples late at a quarter of the level over its own noise.
    auto captured = noise(40000, 3, 2000);
    // Echo and own noise both stay within 2,000, so the sum fits 16 bits. Being about equally
    // strong, they should score near 1 / sqrt(2) = 0.71 at lag 5,000.
    for (size_t i = 0; i < reference.size(); ++i) {
        captured[5000 + i] = static_cast<int16_t>(captured[5000 + i] + reference[i] / 4);
    }
    const double fast = maxCorrelation(captured, reference);
    const double direct = maxCorrelationDirect(captured, reference);
    EXPECT_GT(fast, 0.5);
    EXPECT_NEAR(fast, direct, 1e-6);
    // Unrelated noise scores near 0.
    EXPECT_LT(maxCorrelation(noise(40000, 4), reference), 0.05);
}

TEST(AECMeasuresTest, CorrelationNeedsEnoughAudio) {
    const auto reference = noise(20000, 5);
    // 19,999 captured samples leave 8,000 to compare: too few.
    EXPECT_EQ(maxCorrelation(std::vector<int16_t>(reference.begin(), reference.begin() + 19999),
                             reference),
              0);
    // One sample more leaves 20,000 - 11,999 = 8,001 to compare, which is enough.
    EXPECT_GT(maxCorrelation(std::vector<int16_t>(reference.begin(), reference.begin() + 20000),
                             reference),
              0.99);
    EXPECT_EQ(maxCorrelation(reference,
                             std::vector<int16_t>(reference.begin(), reference.begin() + 8000)),
              0);
    EXPECT_EQ(maxCorrelation({}, {}), 0);
}

TEST(AECMeasuresTest, CorrelationUsesOnlyTheBoundedInputs) {
    const auto reference = noise(200000, 6);
    auto captured = reference;
    captured.resize(100000);
    const double whole = maxCorrelation(captured, reference);
    // Past 75,999 captured and 64,000 reference samples nothing counts.
    auto changed = captured;
    // The window at the last lag ends at 64,000 + 11,999 = 75,999 samples. Since the samples that
    // count are untouched, the score below must be equal to the last bit.
    for (size_t i = 75999; i < changed.size(); ++i) changed[i] = 0;
    auto reference2 = reference;
    for (size_t i = 64000; i < reference2.size(); ++i) reference2[i] = 1234;
    EXPECT_NEAR(whole, 1.0, 1e-5);
    EXPECT_EQ(maxCorrelation(changed, reference2), whole);
    // Within them it does.
    changed[63999] = 30000;
    // Sample 63,999 is the last one in the window of lag 0, where the copy lines up, and 30,000
    // lies outside the noise's range, so the change is real.
    EXPECT_NE(maxCorrelation(changed, reference2), whole);
}

TEST(AECMeasuresTest, RoundingNoiseOverSilentWindowsDoesNotScore) {
    const auto reference = noise(20000, 7);
    EXPECT_EQ(maxCorrelation(std::vector<int16_t>(80000, 0), reference), 0);
    // Silence under the first hundred lags, then loud audio: a silent window's correlation is
    // exactly 0 and must not score on the transform's rounding noise over the energy floor.
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "with the reference's end 5,000 samples late" : "unrelated audio");
        // This length leaves a full window of 20,000 samples at each lag. The window of lag 100
        // ends at sample 20,099, just before the loud part.
        std::vector<int16_t> captured(20000 + 11999, 0);
        const auto loud = noise(captured.size(), 8, 32000);
        for (size_t i = 20100; i < captured.size(); ++i) {
            // At lag 5,000 the window holds 4,900 matching samples among 20,000, the rest silent,
            // so the echo scores about sqrt(0.245) = 0.49.
            captured[i] = echo && i - 5000 < reference.size() ? reference[i - 5000] : loud[i];
        }
        const double direct = maxCorrelationDirect(captured, reference);
        EXPECT_GT(direct, echo ? 0.2 : 0.001);
        EXPECT_NEAR(maxCorrelation(captured, reference), direct, 1e-6);
    }
}

TEST(AECMeasuresTest, AQuietWindowAfterALoudOneScoresAtMostOne) {
    // Full-scale noise under the first lags, then the reference at a level of a few steps,
    // lined up with it at the last lag: that window's true energy is far below what a running
    // single-precision sum keeps of the loud stretch.
    const auto reference = noise(20000, 10);
    std::vector<int16_t> captured(20000 + 11999);
    const auto loud = noise(11999, 11, 32000);
    std::copy(loud.begin(), loud.end(), captured.begin());
    for (size_t p = 0; p < reference.size(); ++p) {
        // Dividing leaves whole steps from -4 to 4, so even the lined-up window falls short of 1.
        captured[11999 + p] = static_cast<int16_t>(reference[p] / 2000);
    }
    for (auto measure : {maxCorrelation, maxCorrelationDirect}) {
        const double score = measure(captured, reference);
        EXPECT_LE(score, 1.0 + 1e-6);
        EXPECT_GT(score, 0.8);
    }
}

TEST(AECMeasuresTest, AnalyseReportsLevelsAndCorrelation) {
    const auto reference = noise(30000, 9);
    // 64,000 bytes are 32,000 samples, 2 seconds at 16,000 a second. Silence has no logarithm, so
    // its level is reported as -120.
    const auto silent = analyse(Bytes(64000, 0), &reference);
    EXPECT_EQ(silent["rms"], 0);
    EXPECT_EQ(silent["dbfs"], -120);
    EXPECT_EQ(silent["capturedSeconds"], 2);
    EXPECT_EQ(silent["referenceCorrelation"], 0);

    const auto same = analyse(DSP::pcm16Data(reference), &reference);
    EXPECT_EQ(same["referenceCorrelation"], 1);
    EXPECT_FALSE(analyse(DSP::pcm16Data(reference), nullptr).contains("referenceCorrelation"));
}

}  // namespace
