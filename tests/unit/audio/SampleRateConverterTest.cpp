#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/SampleRateConverter.h"

namespace ovra {
namespace {

// Fed in 10 ms chunks as the capture delivers them, a tone's onset comes out of the converter
// within a few chunks: the converter must not sit on a capture chunk for long (its default DFT
// block held one back for up to 80 ms, half an uplink frame of latency).
TEST(SampleRateConverter, OnsetComesOutWithinThirtyMilliseconds) {
    for (double inputRate : {48000.0, 44100.0, 96000.0, 16000.0}) {
        SCOPED_TRACE(inputRate);
        std::string error;
        auto converter = SampleRateConverter::make(inputRate, 16000, 1, &error);
        ASSERT_TRUE(converter) << error;
        const auto chunk = static_cast<size_t>(inputRate / 100);
        // Onsets at several places relative to the converter's internal blocks.
        for (int onset = 10; onset < 70; onset += 20) {
            std::vector<float> in(chunk);
            int outChunk = -1;
            for (int c = 0; c < onset + 10 && outChunk < 0; ++c) {
                for (size_t i = 0; i < chunk; ++i)
                    in[i] = c >= onset
                                ? 0.5f * static_cast<float>(std::sin(
                                             2 * M_PI * 1000 * static_cast<double>(i) / inputRate))
                                : 0.0f;
                std::vector<float> out;
                ASSERT_FALSE(converter->process(in.data(), chunk, out));
                for (float v : out)
                    if (c >= onset && std::fabs(v) > 0.1f) outChunk = c;
            }
            ASSERT_GE(outChunk, onset);
            EXPECT_LE(outChunk - onset, 3) << "onset at chunk " << onset;
            // Silence between onsets, long enough to flush the filter.
            std::vector<float> silence(chunk * 20, 0.0f), out;
            ASSERT_FALSE(converter->process(silence.data(), silence.size(), out));
        }
    }
}

}  // namespace
}  // namespace ovra
