/*
 * Checks sample conversion, levels, tone detection, sine generation and the WAV writer and reader
 * against exact bytes and hand-checkable numbers. The tone helper supplies the sine input for most
 * of the measurements and for the WAV round trip, so a fault in the generator would show up in
 * those tests as well. The WAV tests build a valid file and then change single header fields, to
 * show which of them the reader examines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/DSP.h"
#include "core/WAV.h"

using namespace ovra;

namespace {

// The rate is fixed at 16000 Hz, so by default it returns 16000 samples peaking at 6553.
std::vector<int16_t> tone(double frequency, double amplitude = 0.2, double seconds = 1) {
    return DSP::sine(frequency, 16000, seconds, amplitude);
}

}  // namespace

TEST(DSP, Int16SamplesSignAndLength) {
    struct Case {
        Bytes bytes;
        std::vector<int16_t> expected;
    };
    // Bytes pair up with the low one first: 00 80 is 0x8000, or -32768, and 00 FF is 0xFF00, or
    // -256. A lone byte at the end is dropped.
    const Case cases[] = {
        {{}, {}},
        {{0x7F}, {}},
        {{0x00, 0x80}, {-32768}},
        {{0xFF, 0x7F}, {32767}},
        {{0xFF, 0xFF}, {-1}},
        {{0x01, 0x00, 0x00, 0xFF, 0x42}, {1, -256}},
    };
    for (const auto& c : cases) EXPECT_EQ(DSP::int16Samples(c.bytes), c.expected);

    const std::vector<int16_t> all{-32768, -1, 0, 1, 32767, 12345, -12345};
    const Bytes pcm = DSP::pcm16Data(all);
    EXPECT_EQ(pcm.size(), 14u);
    EXPECT_EQ((Bytes{pcm[0], pcm[1]}), (Bytes{0x00, 0x80}));
    EXPECT_EQ(DSP::int16Samples(pcm), all);
}

TEST(DSP, RMSAndDBFSThresholds) {
    EXPECT_EQ(DSP::rms({}), 0.0);
    // Full scale is 32768, so only the most negative sample reaches 1.0; 32767 / 32768 gives the
    // value on the next line.
    EXPECT_EQ(DSP::rms({-32768, -32768, -32768, -32768}), 1.0);
    EXPECT_EQ(DSP::rms({32767, 32767, 32767}), 0.999969482421875);
    EXPECT_DOUBLE_EQ(DSP::rms({16384, -16384}), 0.5);

    EXPECT_EQ(DSP::dbfs(0), -120.0);
    // The floor includes its own threshold of one millionth. Just above it the formula applies: 20
    // * log10(0.0000011) is about -119.17.
    EXPECT_EQ(DSP::dbfs(0.000001), -120.0);
    EXPECT_EQ(DSP::dbfs(std::nan("")), -120.0);
    EXPECT_EQ(DSP::dbfs(-1), -120.0);
    EXPECT_NEAR(DSP::dbfs(0.0000011), -119.17, 0.01);
    EXPECT_EQ(DSP::dbfs(1.0), 0.0);
    // A sine's rms is its amplitude over the square root of two: 0.2 gives about 0.1414, or -16.99
    // dB.
    EXPECT_NEAR(DSP::dbfs(DSP::rms(tone(1000))), -16.99, 0.005);
}

TEST(DSP, ToneRatio) {
    // A block of 1600 samples lasts 0.1 s and holds exactly 100 cycles at 1 kHz, 101 at 1010 Hz
    // and 110 at 1100 Hz.
    const auto t1000 = tone(1000);
    EXPECT_NEAR(DSP::toneRatio(t1000, 16000, 1000, 1600), 1.0, 1e-8);
    // A whole number of other cycles per block carries nothing at 1 kHz.
    EXPECT_NEAR(DSP::toneRatio(tone(1010), 16000, 1000, 1600), 0.0, 1e-20);
    EXPECT_NEAR(DSP::toneRatio(tone(1100), 16000, 1000, 1600), 0.0, 1e-20);

    // Each input leaves nothing to measure: no valid block size, no complete block, or too little
    // energy to divide by.
    struct Zero {
        const char* name;
        std::vector<int16_t> samples;
        int64_t blockSize;
    };
    const Zero zeros[] = {
        {"block 0", t1000, 0},
        {"block -5", t1000, -5},
        {"fewer than a block", std::vector<int16_t>(t1000.begin(), t1000.begin() + 1599), 1600},
        {"silence", std::vector<int16_t>(3200, 0), 1600},
        {"below energy floor", std::vector<int16_t>(3200, 1), 1600},
        {"empty", {}, 1},
    };
    for (const auto& z : zeros)
        EXPECT_EQ(DSP::toneRatio(z.samples, 16000, 1000, z.blockSize), 0.0) << z.name;

    // One-sample blocks always cap at 1 once there is energy.
    EXPECT_EQ(DSP::toneRatio({1000, -200, 3}, 16000, 1000, 1), 1.0);
    // A single sample cannot tell one frequency from another, so even the 1010 Hz tone counts in
    // full.
    EXPECT_EQ(DSP::toneRatio(tone(1010), 16000, 1000, 1), 1.0);
}

TEST(DSP, ToneRatioUsesOnlyWholeBlocks) {
    // 3,250 samples: a loud 1 kHz tail past 3,200 must not count in the tone sum or the energy.
    auto samples = tone(1000, 0.2, 0.2);
    // Exactly two blocks, so the 50 samples added below form an incomplete third one.
    ASSERT_EQ(samples.size(), 3200u);
    const double whole = DSP::toneRatio(samples, 16000, 1000, 1600);
    auto noisyTail = samples;
    for (int i = 0; i < 50; ++i) noisyTail.push_back(i % 2 ? 30000 : -30000);
    // Exact equality is right here, because the tail must not enter the calculation at all.
    EXPECT_EQ(DSP::toneRatio(noisyTail, 16000, 1000, 1600), whole);

    // Half tone, half silence: the tone holds all of the energy that counts.
    auto half = tone(1000, 0.2, 0.1);
    // The second block is silent and adds neither tone nor energy, so the ratio stays at 1 instead
    // of falling to a half.
    half.resize(3250, 0);
    EXPECT_NEAR(DSP::toneRatio(half, 16000, 1000, 1600), 1.0, 1e-8);
    // Half tone, half an off-frequency tone of equal level: about half.
    auto mixed = tone(1000, 0.2, 0.1);
    const auto other = tone(1100, 0.2, 0.1);
    // The 1100 Hz block adds as much energy as the first but no tone at 1 kHz.
    mixed.insert(mixed.end(), other.begin(), other.end());
    EXPECT_NEAR(DSP::toneRatio(mixed, 16000, 1000, 1600), 0.5, 1e-4);
}

TEST(DSP, SineSamples) {
    const auto t = tone(1000);
    ASSERT_EQ(t.size(), 16000u);
    // A cycle takes 16 samples, so index 4 is the peak: 0.2 * 32767 = 6553.4. Index 1 is 6553.4 *
    // sin(22.5°), about 2507.9, and the 2508 shows that values are rounded, not cut.
    EXPECT_EQ((std::vector<int16_t>(t.begin(), t.begin() + 5)),
              (std::vector<int16_t>{0, 2508, 4634, 6055, 6553}));
    EXPECT_EQ(*std::max_element(t.begin(), t.end()), 6553);
    EXPECT_EQ(*std::min_element(t.begin(), t.end()), -6553);

    const auto full = tone(1000, 1.0);
    EXPECT_EQ(*std::max_element(full.begin(), full.end()), 32767);
    // The scale is 32767 on both sides, so -32768 does not occur, even when the amplitude is
    // clipped below.
    EXPECT_EQ(*std::min_element(full.begin(), full.end()), -32767);
    const auto clipped = tone(1000, 2.0);
    EXPECT_EQ(*std::max_element(clipped.begin(), clipped.end()), 32767);
    EXPECT_EQ(*std::min_element(clipped.begin(), clipped.end()), -32767);
    EXPECT_EQ(clipped[0], 0);

    EXPECT_TRUE(DSP::sine(1000, 16000, 0, 0.2).empty());
    // The sample count is rounded down: 0.9 of a sample gives none, 1.9 give one.
    EXPECT_TRUE(DSP::sine(1000, 16000, 0.9 / 16000, 0.2).empty());
    EXPECT_EQ(DSP::sine(1000, 16000, 1.9 / 16000, 0.2).size(), 1u);
    // Nothing to convert to a sample: silence, never undefined behaviour.
    EXPECT_EQ(DSP::sine(1000, 16000, 0.001, std::nan("")), std::vector<int16_t>(16, 0));

    const double inf = std::numeric_limits<double>::infinity();
    // Lengths that are negative, not finite or far too large cannot become a sample count, so they
    // are refused.
    for (const double seconds : {-1.0, inf, std::nan(""), 1e300}) {
        EXPECT_THROW(DSP::sine(1000, 16000, seconds, 0.2), std::invalid_argument) << seconds;
    }
}

TEST(WAV, HeaderBytes) {
    const Bytes empty = WAV::pcm16Mono(16000, {});
    // With no data the RIFF size is 36, the header's 44 bytes less the first 8. The rate 0x3E80 is
    // 16000, and the byte rate 0x7D00 is twice that, at two bytes per sample.
    const Bytes expected{'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                         ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D,
                         0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    EXPECT_EQ(empty, expected);

    const Bytes three = WAV::pcm16Mono(48000, {1, 2, 3});
    // 44 header bytes plus 3 of data: an odd length gets no padding byte.
    ASSERT_EQ(three.size(), 47u);
    EXPECT_EQ((Bytes(three.begin() + 4, three.begin() + 8)), (Bytes{39, 0, 0, 0}));
    EXPECT_EQ((Bytes(three.begin() + 40, three.end())), (Bytes{3, 0, 0, 0, 1, 2, 3}));

    const Bytes top = WAV::pcm16Mono(WAV::maxSampleRate, {});
    // The byte rate is twice the sample rate. At the maximum it is 0xFFFFFFFE, which still fits in
    // 32 bits; one step more would not.
    EXPECT_EQ((Bytes(top.begin() + 24, top.begin() + 32)),
              (Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_THROW(WAV::pcm16Mono(WAV::maxSampleRate + 1, {}), std::invalid_argument);
    EXPECT_THROW(WAV::pcm16Mono(-1, {}), std::invalid_argument);
}

TEST(WAV, ParseRoundTripAndRejections) {
    const Bytes pcm = DSP::pcm16Data(tone(440, 0.5, 0.01));
    // A rate of 0 is accepted by the writer and the reader alike.
    for (const int rate : {0, 16000, 24000, 48000}) {
        const auto parsed = WAV::parsePCM16Mono(WAV::pcm16Mono(rate, pcm));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->sampleRate, static_cast<uint32_t>(rate));
        EXPECT_EQ(parsed->pcm, pcm);
    }
    EXPECT_EQ(WAV::parsePCM16Mono(WAV::pcm16Mono(8000, {9})), (WAV::Contents{8000, {9}}));

    const Bytes good = WAV::pcm16Mono(16000, {1, 2, 3, 4});
    // Overwrites bytes in a copy of the 48-byte file, so each case differs from a valid one in a
    // single place.
    auto with = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        Bytes f = good;
        std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<ptrdiff_t>(offset));
        return f;
    };
    EXPECT_EQ(WAV::parsePCM16Mono(Bytes(43, 0)), std::nullopt);
    // One byte short of a full header, although what is there is valid.
    EXPECT_EQ(WAV::parsePCM16Mono(Bytes(good.begin(), good.begin() + 43)), std::nullopt);
    EXPECT_EQ(WAV::parsePCM16Mono(with(0, {'R', 'I', 'F', 'X'})), std::nullopt);
    EXPECT_EQ(WAV::parsePCM16Mono(with(8, {'w', 'a', 'v', 'e'})), std::nullopt);
    // The header claims 5 bytes of data where only 4 follow.
    EXPECT_EQ(WAV::parsePCM16Mono(with(40, {5, 0, 0, 0})), std::nullopt);
    // A data size near 2^32 must not wrap past the bounds check.
    EXPECT_EQ(WAV::parsePCM16Mono(with(40, {0xFF, 0xFF, 0xFF, 0xFF})), std::nullopt);
    // 0xFFFFFFD4 plus the 44 header bytes is exactly 2^32, which would wrap to 0 in 32-bit
    // arithmetic and seem to fit.
    EXPECT_EQ(WAV::parsePCM16Mono(with(40, {0xD4, 0xFF, 0xFF, 0xFF})), std::nullopt);

    // Extra bytes behind the data are ignored; the unexamined fields may hold anything.
    Bytes longer = with(20, {3, 0, 2, 0});
    longer.insert(longer.end(), {7, 7, 7});
    EXPECT_EQ(WAV::parsePCM16Mono(longer), (WAV::Contents{16000, {1, 2, 3, 4}}));
    // A size smaller than what follows is obeyed, so only the first two bytes are returned.
    EXPECT_EQ(WAV::parsePCM16Mono(with(40, {2, 0, 0, 0})), (WAV::Contents{16000, {1, 2}}));
}
