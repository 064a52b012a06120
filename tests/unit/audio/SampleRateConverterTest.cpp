#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/audio/CaptureConverter.h"
#include "platform/SampleRateConverter.h"

namespace ovra {
namespace {

using Quality = SampleRateConverter::Quality;

std::vector<float> tone(double frequency, double rate, size_t frames, size_t from = 0) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] = 0.5f * static_cast<float>(
                            std::sin(2 * M_PI * frequency * static_cast<double>(from + i) / rate));
    return out;
}

// How many 10 ms chunks after a tone's onset chunk the converter first lets the tone out, at
// several onsets relative to its internal blocks; -1 when it never does.
int worstOnsetChunks(const std::function<std::optional<std::string>(const float*, size_t,
                                                                    std::vector<float>&)>& convert,
                     double inputRate) {
    const auto chunk = static_cast<size_t>(inputRate / 100);
    int worst = 0;
    for (int onset = 10; onset < 70; onset += 20) {
        int outChunk = -1;
        for (int c = 0; c < onset + 10 && outChunk < 0; ++c) {
            const std::vector<float> in =
                c >= onset ? tone(1000, inputRate, chunk) : std::vector<float>(chunk, 0.0f);
            std::vector<float> out;
            if (convert(in.data(), chunk, out)) return -1;
            for (float v : out)
                if (c >= onset && std::fabs(v) > 0.1f) outChunk = c;
        }
        if (outChunk < 0) return -1;
        worst = std::max(worst, outChunk - onset);
        // Silence between onsets, long enough to flush the filter.
        std::vector<float> silence(chunk * 20, 0.0f), out;
        if (convert(silence.data(), chunk * 20, out)) return -1;
    }
    return worst;
}

// Fed in 10 ms chunks as the capture delivers them, a tone's onset comes out within a few
// chunks: soxr's default DFT block held one back for up to 80 ms, and the very-high recipe holds
// it 20-30 ms whatever its phase; the capture's converter answers within about one chunk.
TEST(SampleRateConverter, OnsetComesOutWithinTheQualitysDelay) {
    struct Row {
        Quality quality;
        double inputRate;
        int maxChunks;
    };
    // From 96 kHz soxr adds a linear-phase halving stage in front of its filter.
    for (const Row row : {Row{Quality::veryHigh, 48000, 3}, Row{Quality::veryHigh, 44100, 3},
                          Row{Quality::veryHigh, 96000, 3}, Row{Quality::veryHigh, 16000, 3},
                          Row{Quality::lowDelay, 48000, 1}, Row{Quality::lowDelay, 44100, 1},
                          Row{Quality::lowDelay, 96000, 1}, Row{Quality::lowDelay, 16000, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << row.inputRate << " Hz, quality " << static_cast<int>(row.quality));
        std::string error;
        auto converter = SampleRateConverter::make(row.inputRate, 16000, 1, &error, row.quality);
        ASSERT_TRUE(converter) << error;
        const int worst = worstOnsetChunks(
            [&](const float* in, size_t frames, std::vector<float>& out) {
                return converter->process(in, frames, out);
            },
            row.inputRate);
        ASSERT_GE(worst, 0);
        EXPECT_LE(worst, row.maxChunks);
    }
    // The capture path (stereo averaged to mono) uses the low-delay filter.
    auto capture = CaptureConverter::make(48000, 2, nullptr);
    ASSERT_TRUE(capture);
    std::vector<float> stereo;
    const int worst = worstOnsetChunks(
        [&](const float* in, size_t frames, std::vector<float>& out) {
            stereo.resize(frames * 2);
            for (size_t i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = in[i];
            return capture->convert(stereo.data(), frames, out);
        },
        48000);
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, 1);
}

// A whole-factor reduction answers every chunk in full: an uplink frame that ends with a chunk is
// complete as soon as the chunk is converted, not one chunk later.
TEST(SampleRateConverter, LowDelayWholeFactorsHoldNothingBack) {
    for (double inputRate : {32000.0, 48000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(testing::Message() << inputRate << " Hz");
        auto converter = SampleRateConverter::make(inputRate, 16000, 1, nullptr, Quality::lowDelay);
        ASSERT_TRUE(converter);
        const auto chunk = static_cast<size_t>(inputRate / 100);
        std::vector<float> out;
        for (size_t at = 0; at < 50 * chunk; at += chunk) {
            const std::vector<float> in = tone(1000, inputRate, chunk, at);
            ASSERT_FALSE(converter->process(in.data(), chunk, out));
            ASSERT_EQ(out.size(), (at + chunk) * 16000 / static_cast<size_t>(inputRate));
        }
        EXPECT_EQ(converter->heldOutputFrames(), 0);
        // In pieces that do not divide the factor the count still follows the input.
        std::vector<float> odd(7, 0.0f);
        const size_t before = out.size();
        for (int i = 0; i < 30; ++i) ASSERT_FALSE(converter->process(odd.data(), odd.size(), out));
        EXPECT_EQ(out.size() - before, 210 * 16000 / static_cast<size_t>(inputRate));
    }
}

// Gain in dB of a steady tone through a fresh converter, fed in 10 ms chunks.
double gainDB(double frequency, double inputRate, Quality quality) {
    auto converter = SampleRateConverter::make(inputRate, 16000, 1, nullptr, quality);
    const auto chunk = static_cast<size_t>(inputRate / 100);
    std::vector<float> out;
    for (size_t at = 0; at < static_cast<size_t>(inputRate); at += chunk) {
        const std::vector<float> in = tone(frequency, inputRate, chunk, at);
        if (converter->process(in.data(), chunk, out)) return 1e9;
    }
    double energy = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) energy += double(out[i]) * out[i];
    const double rms = std::sqrt(energy / static_cast<double>(out.size() - out.size() / 2));
    return 20 * std::log10(std::max(rms, 1e-12) / (0.5 / std::sqrt(2.0)));
}

// Both settings keep speech's band flat and fold nothing above 8 kHz back into it audibly: the
// low-delay filter's aliasing stays far below 16-bit PCM's floor (about -98 dB).
TEST(SampleRateConverter, PassbandFlatAndAliasingFarBelowSixteenBits) {
    for (Quality quality : {Quality::veryHigh, Quality::lowDelay}) {
        for (double inputRate : {48000.0, 44100.0, 32000.0, 96000.0}) {
            SCOPED_TRACE(testing::Message()
                         << inputRate << " Hz, quality " << static_cast<int>(quality));
            for (double f : {100.0, 1000.0, 3400.0, 7000.0})
                EXPECT_NEAR(gainDB(f, inputRate, quality), 0.0, 0.02) << f << " Hz";
            for (double f : {8200.0, 9000.0, 12000.0, 15000.0, 21000.0})
                EXPECT_LT(gainDB(f, inputRate, quality), -125.0) << f << " Hz";
        }
    }
}

}  // namespace
}  // namespace ovra
